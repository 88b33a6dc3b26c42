// The -json flag of the listings: declared once here, with the documents
// each listing prints. A document holds the Console's answers as it sent
// them (client/json.h): its own member names, members this program does not
// know included.
#pragma once

#include <string_view>

#include "base/cli/flags.h"
#include "client/client.h"
#include "process.h"

namespace meldrunctl {

// jsonFlag declares -json on fs.
bool& jsonFlag(base::cli::FlagSet& fs);

// listingFlags parses the words of a listing whose only flag is -json
// (positional words are ignored, as before the flag existed).
base::Result<bool> listingFlags(Process& p, std::string_view name, const Words& args);

// The -json output of each listing: one compact document and a newline.
// name is the command as typed ("gateway list"); audit passes its limit.
base::Status printListingJson(Process& p, client::Client& c, std::string_view name,
                              std::int64_t limit = 0);

}  // namespace meldrunctl
