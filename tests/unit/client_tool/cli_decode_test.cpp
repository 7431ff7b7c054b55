/*
 * Runs the client's decode command as a whole program and compares its output, error text and exit
 * status. Captured lines go in through a file or standard input; decoded records come out on
 * standard output, while complaints about bad lines go to standard error with their line numbers.
 * A bad line does not stop the run but makes the exit status 1. With --json the messages alone are
 * printed, each encoded anew on one line.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "clitestsupport.h"

namespace {

const QByteArray kSig = R"({"id":4,"name":"s","params":{"n":"(I32)7"},"qiv":"2.0","type":"SIG","ver":3})";
const QByteArray kAck = R"({"err_code":0,"err_text":"","id":0,"name":"s","qiv":"2.0","req_id":4,"type":"ACK","ver":3})";

// A session as captured, in every form a line may take, with two bad lines; the last line has
// no line feed.
QByteArray capture()
{
    return "qiv_YQ\n" + HvWire::encodeMessageLine(HvWire::kProtocolRevision) + "\r\n" + HvWire::encodeMessageLine(kSig)
        + "\n\nnot base64!\n" + kAck + "\ne30\n" + HvWire::toBase64Url(kSig);
}

const QByteArray kSigText = "type: SIG\nid: 4\nver: 3\nname: \"s\"\nparams: 1\n  n: i32 7\n";
const QByteArray kAckText =
    "type: ACK\nid: 0\nreq_id: 4\nver: 3\nname: \"s\"\nerr_code: 0\nerr_text: \"\"\nparams: 0\n";

struct Source
{
    const char* name;
    QStringList args;
    bool fromStdin;
};

TEST(CliDecode, FileOrStandardInputBadLinesReportedAndSkipped)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("capture.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(capture());
    file.close();
    const Source sources[] = {
        { "file", { "decode", file.fileName() }, false },
        { "-", { "decode", "-" }, true },
        { "no argument", { "decode" }, true },
    };
    for (const Source& source : sources) {
        // The file run gets empty standard input, so its output can only come from the file.
        const ClientRun run = runClient(source.args, source.fromStdin ? capture() : QByteArray());
        ASSERT_TRUE(run.finished) << source.name;
        EXPECT_EQ(run.exitCode, 1) << source.name;
        // Records are separated by a blank line, with none after the last. The blank input line
        // prints nothing.
        EXPECT_EQ(run.out, "handshake: qiv_YQ\n\nhandshake: qiv_2.0\n\n" + kSigText + "\n" + kAckText + "\n" + kSigText)
            << source.name;
        // Blank lines count in both the numbering and the total: the bad lines are 5 and 7, of 8.
        EXPECT_EQ(run.err,
            QByteArray("halvo-client: input line 5: neither Base64url nor JSON: \"not base64!\"\n"
                       "halvo-client: input line 7: not a message: the message format (\"qiv\") is not \"2.0\" in "
                       "\"{}\"\n"
                       "halvo-client: 2 of 8 lines could not be decoded\n"))
            << source.name;
    }
}

// Each bad line names the first thing the decoder found wrong, whatever form the line takes.
TEST(CliDecode, ABadLineSaysWhatIsWrongWithIt)
{
    // The last two rows also lack "ver" and "name", yet only the format or the type is reported,
    // which pins the order of the checks. In the first row the offset counts from 0, so 1 is the
    // "n" after the brace.
    const struct
    {
        QByteArray line;
        const char* reason;
    } bad[] = {
        { "{not json}", R"(not JSON (unexpected character at offset 1) in "{not json}")" },
        { HvWire::encodeMessageLine(R"({"qiv":"2.0","type":"SIG","ver":3})"),
            R"(no "name" in "{\"qiv\":\"2.0\",\"type\":\"SIG\",\"ver\":3}")" },
        { HvWire::toBase64Url(R"({"qiv":"2.0","type":"SIG","ver":"3","name":"s"})"),
            R"("ver" is not a number in "{\"qiv\":\"2.0\",\"type\":\"SIG\",\"ver\":\"3\",\"name\":\"s\"}")" },
        { R"({"qiv":"2.1","type":"SIG"})",
            R"(the message format ("qiv") is not "2.0" in "{\"qiv\":\"2.1\",\"type\":\"SIG\"}")" },
        { R"({"qiv":"2.0","type":"XYZ"})", R"(unknown message type in "{\"qiv\":\"2.0\",\"type\":\"XYZ\"}")" },
    };
    QByteArray input;
    QByteArray err;
    int number = 0;
    for (const auto& line : bad) {
        input += line.line + "\n";
        // Incremented before use, since the program numbers input lines from 1.
        err += "halvo-client: input line " + QByteArray::number(++number) + ": not a message: " + line.reason + "\n";
    }
    const ClientRun run = runClient({ "decode" }, input);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.err, err + "halvo-client: 5 of 5 lines could not be decoded\n");
}

TEST(CliDecode, JsonPrintsTheMessagesOnly)
{
    const QByteArray lines = "qiv_YQ\n" + HvWire::encodeMessageLine(kSig) + "\n" + kAck + "\n";
    const ClientRun run = runClient({ "--json", "decode" }, lines);
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    // The ACK as it is encoded, with the "params" it was read without.
    EXPECT_EQ(run.out,
        kSig + "\n" + R"({"err_code":0,"err_text":"","id":0,"name":"s","params":{},"qiv":"2.0","req_id":4,)"
            + R"("type":"ACK","ver":3})" + "\n");
    EXPECT_TRUE(run.err.isEmpty());
}

TEST(CliDecode, JsonIsWrittenAnewOnOneLine)
{
    const QByteArray sig = R"({"name":"s","params":{},"qiv":"2.0","type":"SIG","ver":3})";
    // The first line decodes to two JSON texts with a line feed between them, and only the first,
    // the SIG, is printed. The second has a line feed inside the object, other key order and no
    // "params"; encoding it anew gives exactly the text of sig.
    const QByteArray lines = HvWire::encodeMessageLine(sig + "\n" + kAck) + "\n"
        + HvWire::toBase64Url("{\"qiv\":\"2.0\",\n\"type\":\"SIG\",\"ver\":3,\"name\":\"s\"}") + "\n";
    const ClientRun run = runClient({ "--json", "decode" }, lines);
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out, sig + "\n" + sig + "\n");
}

TEST(CliDecode, MissingFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("none.txt");
    const ClientRun run = runClient({ "decode", path });
    EXPECT_EQ(run.exitCode, 1);
    // The reason after the path is the system's own error text.
    EXPECT_EQ(run.err, "halvo-client: cannot open " + path.toUtf8() + ": No such file or directory\n");
    EXPECT_TRUE(run.out.isEmpty());
}

} // namespace
