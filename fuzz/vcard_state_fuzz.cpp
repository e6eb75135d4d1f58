// Card state files: a state that loads saves to JSON that loads to the same state; a broken one
// throws std::invalid_argument and leaves the card as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/card/virtualcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vcard::VirtualCard card;
    const std::string before = card.saveJson();
    try {
        card.loadJson(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
        if (card.saveJson() != before) std::abort();
        return 0;
    }
    const std::string saved = card.saveJson();
    vcard::VirtualCard copy;
    copy.loadJson(saved);
    if (copy.saveJson() != saved) std::abort();
    return 0;
}
