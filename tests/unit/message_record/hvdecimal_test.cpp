#include <QByteArray>

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "hvdecimal.h"

namespace {

// Typed values have always been read by Qt's decimal reader, which a host's results rest on:
// every text must read to the very same number, its refusals (0) included.
void expectSameAsQt(const std::string& text)
{
    const QByteArray bytes = QByteArray::fromStdString(text);
    EXPECT_EQ(HvDecimal::toI64(text), bytes.toLongLong(nullptr, 10)) << '"' << text << '"';
    EXPECT_EQ(HvDecimal::toI32(text), bytes.toInt(nullptr, 10)) << '"' << text << '"';
}

// Every text of up to five characters from signs, blanks, digits and a few others.
TEST(DecimalText, EveryShortTextReadsAsQtReadsIt)
{
    const std::string alphabet = std::string("09+- \t\v\rx.") + '\xa0';
    std::vector<std::string> texts { "" };
    for (std::size_t begin = 0, length = 0; length < 5; ++length) {
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i) {
            for (const char c : alphabet) {
                texts.push_back(texts[i] + c);
            }
        }
        begin = end;
    }
    for (const std::string& text : texts) {
        expectSameAsQt(text);
    }
}

// The limits of both types and their neighbours, with signs, leading zeros and blanks.
TEST(DecimalText, TextsAtTheLimitsReadAsQtReadsThem)
{
    const std::vector<std::string> numbers { "2147483647", "2147483648", "-2147483648", "-2147483649",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "99999999999999999999999", "-0" };
    for (const std::string& number : numbers) {
        const bool negative = number[0] == '-';
        const std::string digits = negative ? number.substr(1) : number;
        for (const std::string& sign : { std::string(negative ? "-" : ""), std::string(negative ? "-" : "+") }) {
            expectSameAsQt(sign + digits);
            expectSameAsQt(sign + "0000000000000000000000" + digits);
            expectSameAsQt(" \t" + sign + digits + "\r\n");
            expectSameAsQt(sign + digits + "0");
            expectSameAsQt(sign + digits.substr(1));
        }
    }
}

TEST(DecimalText, WrittenAsQtWritesIt)
{
    std::vector<int64_t> values { 0, 1, -1, 9, 10, -10, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX, INT64_MIN + 1 };
    std::mt19937_64 rng(64);
    for (int i = 0; i < 1000; ++i) {
        values.push_back(static_cast<int64_t>(rng()) >> (i % 64));
    }
    for (const int64_t value : values) {
        char text[HvDecimal::kMaxText];
        const std::size_t size = HvDecimal::write(value, text);
        EXPECT_EQ(QByteArray(text, static_cast<int>(size)), QByteArray::number(static_cast<qlonglong>(value)));
    }
}

} // namespace
