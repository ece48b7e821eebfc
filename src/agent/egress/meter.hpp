// Reads what a Messages API answer used as it passes through the agent: the `usage` of a JSON answer,
// or of a streamed one (server-sent events: `message_start` carries the input and cache counts,
// `message_delta` the running totals), priced at the list prices of the answer's model.
#pragma once

#include <string>
#include <string_view>

#include "agent/costs/model_usage.hpp"

namespace quorvane::agent::egress {

class UsageMeter {
 public:
  // `event_stream`: the answer is text/event-stream; `model`: the model the request named, for an
  // answer that does not name its own.
  UsageMeter(bool event_stream, std::string model);

  // The next bytes of the answer's body, as they arrive (any split).
  void feed(std::string_view bytes);

  // The answer's usage once its body has ended: reported = false when it carried none.
  ModelUsage finish();

 private:
  void line(std::string_view line);
  void take(const std::string& json_text);

  bool stream_;
  std::string model_;
  std::string pending_;  // an unfinished line, or the whole JSON body
  bool too_long_ = false;
  ModelUsage usage_;
};

}  // namespace quorvane::agent::egress
