// What each status code of include/kel.h means, in words for the person at the terminal.
#pragma once

#include <cstdint>
#include <string>

namespace kel::tool {

enum class Call { Speech, Download, Recorder };

// "KEL_SPEECH_SEND_FAILED (52222): the request could not be sent ..." for a failure, or a
// message naming the unknown code.
std::string describeStatus(Call call, std::int32_t code);

}  // namespace kel::tool
