/*
 * Translates the status number of an answer into a caller's result through one switch.
 */
#include "exec_result.h"

#include "frame.h"

namespace rsaapi_wire {

unsigned long resultOfStatus(std::uint32_t status)
{
    // The enum's fixed underlying type makes this cast valid for any value: 5 matches no case and
    // reaches the final return.
    switch (static_cast<AnswerStatus>(status)) {
    case AnswerStatus::ok:
        return 0;
    case AnswerStatus::notAllowed:
        return exec_result::kNotAllowed;
    case AnswerStatus::notServed:
        return exec_result::kNotServed;
    case AnswerStatus::noKey:
        return exec_result::kNoKey;
    case AnswerStatus::badRequest:
        return exec_result::kBadRequest;
    }
    return exec_result::kProtocolError;
}

}  // namespace rsaapi_wire
