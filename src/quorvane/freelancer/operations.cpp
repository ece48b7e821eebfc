// The marketplace operations of FreelancerClient: one request each (two for get_or_create_thread),
// every one under the retry policy. Results pass through as the marketplace returns them.
#include <string>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "quorvane/freelancer/client.hpp"

namespace quorvane::freelancer {

namespace net = boost::asio;

namespace {

// Strings of static lifetime, so a reference to one of them stays valid while a request is
// suspended.
const std::string GET = "GET";
const std::string POST = "POST";
const std::string PUT = "PUT";

// The named member of an object result, or an empty list when it has none.
Json member_or_empty(const Json& result, const std::string& key) {
  // A result of the wrong shape is an error rather than an empty list, so a caller can tell
  // "nothing found" from a reply it cannot read.
  if (!result.is_object()) {
    throw InvalidResponseError("Freelancer API returned a result that is not an object where one was expected");
  }
  // Only a missing key gives the empty list: {} yields [], while {"bids": null} yields null,
  // passed on as it came.
  const auto it = result.find(key);
  return it != result.end() ? *it : Json::array();
}

// Whether a value counts as present: not null, false, 0, or empty.
bool has_value(const Json& value) {
  // Null goes first, then each kind has its own test for zero or emptiness: 0, 0.0, "", [] and {}
  // do not count as present, but the string "0" does.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // list, object
}

// Unlike member_or_empty this never throws for a wrong shape: a non-object or a missing key gives
// null. Calls can therefore be nested, and a missing outer member simply makes the inner lookup
// null as well.
Json member_or_null(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() ? *it : Json();
}

// The thread id of a lookup result, or nothing when it lists no thread.
std::optional<Json> existing_thread_id(const Json& result) {
  const Json threads = member_or_empty(result, "threads");
  // A null, non-list or empty `threads` means there is no thread yet, which sends
  // get_or_create_thread on to creation.
  if (!threads.is_array() || threads.empty()) return std::nullopt;
  const Json& entry = threads.front();
  if (!entry.is_object()) {
    throw InvalidResponseError("Freelancer API returned a thread entry that is not an object");
  }
  // The nested id wins only when it has a value; otherwise the entry's own id (or null).
  Json nested = member_or_null(member_or_null(entry, "thread"), "id");
  // For example, {"thread": {"id": 5}, "id": 7} gives 5, while {"thread": {"id": 0}, "id": 7}
  // gives 7.
  if (has_value(nested)) return nested;
  // The optional is engaged even when this is null, so an entry without any id still counts as
  // found: the caller returns null and creates no second thread.
  return member_or_null(entry, "id");
}

}  // namespace

// Arguments are taken by value and copied into the attempt, since the coroutine may resume long
// after the caller's originals are gone. The other operations follow the same pattern.
net::awaitable<Json> FreelancerClient::search_projects(std::string query, std::int64_t limit, Number min_budget,
                                                       std::string project_type) {
  // The captures live in this function object and not in the coroutine frame it starts, so the
  // object has to outlive every run of it. That is why it is moved into _with_retry instead of
  // being passed as a reference to something shorter-lived.
  Attempt attempt = [this, query, limit, min_budget, project_type]() -> net::awaitable<Json> {
    // Built inside the attempt because _request receives it by move; parameters built once outside
    // would be empty on a second try.
    Query params{{"query", query},
                 {"limit", limit},
                 {"full_description", true},
                 {"job_details", true},
                 {"min_budget", min_budget.json()},
                 {"project_types[]", Json::array({project_type})},
                 {"sort_field", "time_submitted"}};
    const std::string path = "/projects/0.1/projects/active/";
    const Json result = co_await _request(GET, path, std::move(params));
    co_return member_or_empty(result, "projects");
  };
  co_return co_await _with_retry(std::move(attempt));
}

// The result is handed back without a check of its shape, unlike the list operations, which pick
// one member and throw when the result is not an object.
net::awaitable<Json> FreelancerClient::get_project(std::int64_t project_id) {
  Attempt attempt = [this, project_id]() -> net::awaitable<Json> {
    Query params{{"full_description", true}, {"attachment_details", true}, {"job_details", true}};
    const std::string path = "/projects/0.1/projects/" + std::to_string(project_id) + "/";
    co_return co_await _request(GET, path, std::move(params));
  };
  co_return co_await _with_retry(std::move(attempt));
}

net::awaitable<Json> FreelancerClient::create_thread(std::int64_t project_id, std::int64_t owner_id) {
  Attempt attempt = [this, project_id, owner_id]() -> net::awaitable<Json> {
    // The client's own user id comes first and the project owner second. All values travel as
    // query parameters, and no body is passed.
    Query params{{"members[]", Json::array({_user_id_json(), owner_id})},
                 {"context_type", "project"},
                 {"context", project_id}};
    const std::string path = "/messages/0.1/threads/";
    co_return co_await _request(POST, path, std::move(params));
  };
  co_return co_await _with_retry(std::move(attempt));
}

// Looks for a thread of the project first and creates one only if the lookup finds none or fails
// with an API error. Each new attempt starts again with the lookup, so a thread that has appeared
// in the meantime is found rather than created again.
net::awaitable<Json> FreelancerClient::get_or_create_thread(std::int64_t project_id, std::int64_t owner_id) {
  Attempt attempt = [this, project_id, owner_id]() -> net::awaitable<Json> {
    // Declared outside the try block because co_await is not allowed in a catch handler: the
    // handler only leaves this empty, and creation happens after it.
    std::optional<Json> found;
    try {
      Query params{{"context_type", "project"}, {"context", project_id}, {"limit", 1}};
      const std::string path = "/messages/0.1/threads/";
      const Json result = co_await _request(GET, path, std::move(params));
      // An InvalidResponseError from here is not a FreelancerAPIError, so it passes the handler
      // below and ends the attempt without creating a thread.
      found = existing_thread_id(result);
    } catch (const FreelancerAPIError&) {
      // A failed lookup (rate limit and server errors included) falls back to creating the thread.
    }
    if (found) co_return *found;

    // create_thread runs under its own _with_retry, so its tries are nested inside the current
    // attempt of this operation.
    const Json created = co_await create_thread(project_id, owner_id);
    if (!created.is_object()) {
      throw InvalidResponseError("Freelancer API returned a created thread that is not an object");
    }
    // Here the result's own id counts only when it has no `thread` member at all.
    const auto thread = created.find("thread");
    // {"thread": {"id": 5}} gives 5 and {"id": 7} gives 7, but {"thread": {}, "id": 7} gives null,
    // where existing_thread_id would fall back to 7.
    co_return member_or_null(thread != created.end() ? *thread : created, "id");
  };
  co_return co_await _with_retry(std::move(attempt));
}

// The text goes out as a query parameter, not as a body.
net::awaitable<Json> FreelancerClient::post_message(std::int64_t thread_id, std::string message) {
  Attempt attempt = [this, thread_id, message]() -> net::awaitable<Json> {
    Query params{{"message", message}};
    const std::string path = "/messages/0.1/threads/" + std::to_string(thread_id) + "/messages/";
    co_return co_await _request(POST, path, std::move(params));
  };
  co_return co_await _with_retry(std::move(attempt));
}

net::awaitable<Json> FreelancerClient::place_bid(std::int64_t project_id, Number amount,
                                                 std::optional<std::string> description,
                                                 std::int64_t milestone_percentage) {
  Attempt attempt = [this, project_id, amount, description, milestone_percentage]() -> net::awaitable<Json> {
    Json body = Json::object();
    body["project_id"] = project_id;
    body["bidder_id"] = _user_id_json();
    body["amount"] = amount.json();
    body["period"] = config::BID_PERIOD_DAYS;
    body["milestone_percentage"] = milestone_percentage;
    // A missing and an empty description both get the configured text; one made only of spaces is
    // sent as given.
    body["description"] =
        description && !description->empty() ? *description : std::string(config::BID_INTRO);
    const std::string path = "/projects/0.1/bids/";
    co_return co_await _request(POST, path, Query{}, std::move(body));
  };
  co_return co_await _with_retry(std::move(attempt));
}

// Only the amount comes from the caller. Period and description are sent from the configuration
// each time, whatever place_bid sent for the same bid.
net::awaitable<Json> FreelancerClient::update_bid(std::int64_t bid_id, Number amount) {
  Attempt attempt = [this, bid_id, amount]() -> net::awaitable<Json> {
    Json body = Json::object();
    body["amount"] = amount.json();
    body["period"] = config::BID_PERIOD_DAYS;
    body["description"] = std::string(config::BID_INTRO);
    const std::string path = "/projects/0.1/bids/" + std::to_string(bid_id) + "/";
    co_return co_await _request(PUT, path, Query{}, std::move(body));
  };
  co_return co_await _with_retry(std::move(attempt));
}

net::awaitable<Json> FreelancerClient::get_bids(std::int64_t project_id) {
  Attempt attempt = [this, project_id]() -> net::awaitable<Json> {
    // One request with a limit of 100; no further page is asked for, so a longer list is not
    // fetched in full.
    Query params{{"projects[]", Json::array({project_id})}, {"limit", 100}};
    const std::string path = "/projects/0.1/bids/";
    const Json result = co_await _request(GET, path, std::move(params));
    co_return member_or_empty(result, "bids");
  };
  co_return co_await _with_retry(std::move(attempt));
}

// Uses the same path as get_bids but filters by bidder. The attempt captures only `this`, so the
// client must outlive the awaited operation.
net::awaitable<Json> FreelancerClient::get_my_bids() {
  Attempt attempt = [this]() -> net::awaitable<Json> {
    Query params{{"bidders[]", Json::array({_user_id_json()})}, {"limit", 100}};
    const std::string path = "/projects/0.1/bids/";
    const Json result = co_await _request(GET, path, std::move(params));
    co_return member_or_empty(result, "bids");
  };
  co_return co_await _with_retry(std::move(attempt));
}

net::awaitable<Json> FreelancerClient::get_messages(std::int64_t thread_id) {
  Attempt attempt = [this, thread_id]() -> net::awaitable<Json> {
    Query params{{"threads[]", Json::array({thread_id})}, {"limit", 100}};
    const std::string path = "/messages/0.1/messages/";
    // Unpacking takes place inside the attempt, so an unexpected shape surfaces through
    // _with_retry like any other failure of the attempt.
    const Json result = co_await _request(GET, path, std::move(params));
    co_return member_or_empty(result, "messages");
  };
  co_return co_await _with_retry(std::move(attempt));
}

net::awaitable<Json> FreelancerClient::get_awarded_projects() {
  Attempt attempt = [this]() -> net::awaitable<Json> {
    Query params{{"owners[]", Json::array({_user_id_json()})},
                 {"project_statuses[]", Json::array({"active"})},
                 {"limit", 50}};
    const std::string path = "/projects/0.1/projects/";
    const Json result = co_await _request(GET, path, std::move(params));
    // No matching project gives an empty list when the member is missing, so callers can iterate
    // without a special case.
    co_return member_or_empty(result, "projects");
  };
  co_return co_await _with_retry(std::move(attempt));
}

}  // namespace quorvane::freelancer
