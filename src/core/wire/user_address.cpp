/*
 * Builds a common::UserAddress from the two parts and returns that type's text form.
 */
#include "core/wire/user_address.h"

#include "common/address.h"

namespace ravik::wire {

std::string user_at_node(std::string_view user_name, std::string_view node_host) {
  return common::UserAddress(std::string(user_name), node_host).text();
}

}  // namespace ravik::wire
