// The quorvane-marketplace operator command: a few read-only marketplace calls with the configured
// token, printing the JSON result, so an operator can check a token and watch the throttling.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorvane::freelancer {

// Runs `args` (without the program name): search QUERY [LIMIT] | project ID | bids PROJECT_ID | my-bids.
// Prints the result to `out`; an error's text goes to `err`. Returns 0, 1 for a failed call, 2 for
// bad usage.
int run_marketplace_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvane::freelancer
