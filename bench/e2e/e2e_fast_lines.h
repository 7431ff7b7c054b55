#ifndef E2E_FAST_LINES_H
#define E2E_FAST_LINES_H

// The lines of the fast load client, without Qt and without a JSON library: requests and ACKs
// encoded from a prefix encoded once, and the server's lines read by finding the few keys the
// client checks. A key is found by its quoted name and colon, which a string value cannot
// imitate because its quotes are escaped; the parameters are the client's own, so no parameter
// shares a name with a key of the header.
#include <cstdint>
#include <string>
#include <string_view>

namespace E2eFastLines {

// Base64 with the URL-safe alphabet and no pad characters, appended to `out`.
void appendBase64Url(std::string& out, std::string_view bytes);
// False when `text` holds a character outside the URL-safe alphabet or has an impossible length.
bool decodeBase64Url(std::string_view text, std::string* bytes);

// The first two handshake lines, which the server answers with the same line.
std::string prefixLine();
std::string revisionLine();
// The version request, offering the versions 1, 2 and 3, with id 1.
std::string versionRequestLine();
// The version a server's answer to versionRequestLine() agrees on, or 0 when it is not such an answer.
int32_t agreedVersion(std::string_view line);

enum class ServerType { Ack, Res, Ali, Other };

// What the client checks of a server's message; `json` is the whole text for finding parameters.
struct ServerMessage
{
    ServerType type = ServerType::Other;
    int32_t id = 0;
    int32_t reqId = 0;
    std::string_view json;
};

// Decodes a line of the server (without its line feed); false when it is not a message line.
bool readServerLine(std::string_view line, std::string* scratch, ServerMessage* message);

// A request's id for its sequence number: odd ids from 1, as the reference client stamps them.
constexpr int32_t requestId(int32_t seq)
{
    return seq * 2 + 1;
}

// The echo requests and ACKs of one run.
class RequestLines
{
public:
    // `binary`: the payload travels as the BIN parameter "b" instead of the STR parameter "s".
    RequestLines(int32_t version, std::string_view payload, bool binary);

    // Appends the line of request `seq` (its parameters "i" = seq, "l" = seq * 1000003).
    void appendRequest(std::string& out, int32_t seq) const;
    // Appends the line acknowledging the server's message `id`.
    void appendAck(std::string& out, int32_t id) const;
    // Whether a RES echoes every parameter of request `seq`.
    bool echoes(const ServerMessage& res, int32_t seq) const;

private:
    std::string requestHead; // Base64url of the constant part, a multiple of three bytes long
    std::string ackHead; // the same for ACKs
    std::string payloadKey; // "s" or "b"
    std::string payloadValue; // the payload's JSON string, quotes included
};

} // namespace E2eFastLines

#endif
