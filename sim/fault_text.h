// What the simulator's two fault grammars (the serial cradle's and the USB
// cradle's) share: numbers, bytes and step names. Both are strict: a text is
// taken whole or refused, never read up to where it stops making sense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::sim {

enum class NumberCheck { Ok, NotANumber, TooLarge };

// A whole number: decimal digits or (with `hex`) "0x" and hexadecimal
// digits; no sign, no blanks, nothing after it, and at most `max`.
NumberCheck ParseFaultNumber(const std::string& text, uint64_t max, uint64_t& value, bool hex = true);

// Bytes to send: "none" (nothing), or parts joined by '+', each characters
// as they are or one 0x.. byte: "8", "0x87", "N+0x07".
bool ParseFaultBytes(const std::string& text, std::vector<uint8_t>& bytes);

// A step of a dialogue and its name in a grammar; FindStep looks a name up.
template <class Step>
struct StepName {
    Step step;
    const char* name;
};

template <class Step, size_t N>
bool FindStep(const StepName<Step> (&names)[N], const std::string& name, Step& step) {
    for (const auto& e : names) {
        if (name == e.name) {
            step = e.step;
            return true;
        }
    }
    return false;
}

}  // namespace vx::sim
