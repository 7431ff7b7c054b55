#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hvshandshake.h"

namespace {

struct VersionChoice
{
    QList<int32_t> host;
    QList<int32_t> client;
    int32_t chosen;
};

std::string listText(const QList<int32_t>& values)
{
    std::string text = "{";
    for (const int32_t value : values)
        text += (text.size() > 1 ? ", " : "") + std::to_string(value);
    return text + "}";
}

} // namespace

TEST(HandshakeVersionChoice, LargestVersionInBothListsOrNone)
{
    const std::vector<VersionChoice> choices = {
        { { 3, 1, 2 }, { 1, 2, 5 }, 2 },
        { { 1, 2, 3 }, { 3, 3, 2 }, 3 },
        { { 2, 1 }, { 1 }, 1 },
        { { 5, 5, 1 }, { 1, 5 }, 5 },
        { { 7 }, { 9, 8, 7 }, 7 },
        { { 4 }, { 1, 2 }, 0 },
        { {}, { 1 }, 0 },
        { { 1 }, {}, 0 },
        { {}, {}, 0 },
        { { 1, 2 }, { 0, -1 }, 0 },
        { { 0 }, { 0 }, 0 },
    };
    for (const VersionChoice& choice : choices) {
        SCOPED_TRACE("host " + listText(choice.host) + ", client " + listText(choice.client));
        int32_t status = 7;
        EXPECT_EQ(HvHandshake::chooseCommonVersion(choice.host, choice.client, &status), choice.chosen);
        EXPECT_EQ(status, choice.chosen != 0 ? 0 : -1);
        EXPECT_EQ(HvHandshake::chooseCommonVersion(choice.host, choice.client, nullptr), choice.chosen);
    }
}
