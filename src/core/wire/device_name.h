#pragma once
// The name under which this device registers with the node.
#include <string>

namespace ravik::wire {

// COMPUTERNAME, else HOSTNAME (each only when set to valid UTF-8), followed by " (linux)";
// "linux" alone when neither is set or the chosen value is empty. An empty COMPUTERNAME does
// not fall back to HOSTNAME.
std::string device_name();

}  // namespace ravik::wire
