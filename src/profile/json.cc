/*
 * Turns a built Profile into JSON text, passing on whatever jsonx::Marshal returns.
 */
#include "jsonx/jsonx.h"
#include "profile/profile.h"

namespace orvinta::profile {

base::Expected<std::string> ToJSON(const Profile& profile) { return jsonx::Marshal(profile); }

}  // namespace orvinta::profile
