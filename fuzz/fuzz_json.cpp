// Arbitrary bytes as the JSON text of a message. Whatever decodes must survive the round trip and
// the typed getters; text after the first JSON value must not change the result.
#include "fuzzcheck.h"
#include "msgcheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    HvMsg msg;
    msg.fromJson(text);
    if (msg.isEmpty())
        return 0;
    checkDecodedMsg(msg);
    HvMsg followed;
    followed.fromJson(text + "]\"{");
    FUZZ_REQUIRE(sameMsg(msg, followed), printable(text));
    return 0;
}
