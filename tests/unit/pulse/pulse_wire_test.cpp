// The pulse on the wire without a network: the endpoint and the exact request bytes, the
// answer's classification (also fed in pieces, where the incremental parser must agree with a
// fresh one at every step), chunked decoding and the route tool's output.

#include "pulse/korvane_physical_pulse.h"
#include "pulse/pulse_response_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvane;

namespace {

using Result = KorvanePulseResult;
using Pulse = std::optional<Result>;
constexpr Pulse kMore = std::nullopt;

const std::string kAccepted = R"({"status":"success","message":"ok","data":{"accepted":true}})";

std::string head(const std::string& statusLine, const std::string& fields) {
    return statusLine + "\r\n" + fields + "\r\n";
}

std::string withLength(const std::string& body, const std::string& statusLine = "HTTP/1.1 200 OK") {
    return head(statusLine,
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

std::string chunked(const std::vector<std::string>& chunks, bool terminated = true,
                    const std::string& extension = "") {
    std::string text = head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n");
    char size[16];
    for (const auto& chunk : chunks) {
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        text += size + extension + "\r\n" + chunk + "\r\n";
    }
    if (terminated) text += "0\r\n\r\n";
    return text;
}

// An accepted answer of exactly total bytes, its body padded with blanks.
std::string acceptedAnswerOf(std::size_t total) {
    std::size_t body = total;
    for (int i = 0; i < 3; ++i) // the length's own digits take room too
        body = total - (withLength(std::string(body, ' ')).size() - body);
    return withLength(kAccepted + std::string(body - kAccepted.size(), ' '));
}

std::vector<std::string> bytesOf(const std::string& text) {
    std::vector<std::string> bytes;
    for (char c : text)
        bytes.emplace_back(1, c);
    return bytes;
}

std::optional<std::string> endpointUrl(const std::string& base) {
    auto endpoint = KorvanePhysicalPulse::endpoint(base);
    if (!endpoint) return std::nullopt;
    return KorvanePhysicalPulse::url(*endpoint);
}

TEST(PulseEndpointTest, OnlyAnHttpsBaseWithAHostAndAPathBecomesAnEndpoint) {
    const std::string pulse = "/api/v1/user/whitelistPulse";
    const struct {
        std::string base;
        std::optional<std::string> url;
    } cases[] = {
        {"https://panel.example", "https://panel.example" + pulse},
        {"https://panel.example/", "https://panel.example" + pulse},
        {"https://panel.example/base/", "https://panel.example/base" + pulse},
        {"https://panel.example//a%20b/c//", "https://panel.example/a%20b/c" + pulse},
        {"HTTPS://panel.example:8443", "https://panel.example:8443" + pulse},
        {"https://127.0.0.1:18444", "https://127.0.0.1:18444" + pulse},
        {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x" + pulse},
        {"http://panel.example", std::nullopt},
        {"ftp://panel.example", std::nullopt},
        {"panel.example", std::nullopt},
        {"https://panel.example/?a=1", std::nullopt},
        {"https://panel.example/#top", std::nullopt},
        {"https://user@panel.example", std::nullopt},
        {"https://user:secret@panel.example", std::nullopt},
        {"https://[fe80::1%25eth0]/", std::nullopt},
        {std::string("https://panel.example\0.evil", 28), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpointUrl(c.base), c.url) << c.base;
}

TEST(PulseRequestTest, TheRequestIsExactlyTheseBytes) {
    auto endpoint = KorvanePhysicalPulse::endpoint("https://panel.example/base/");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(KorvanePhysicalPulse::request(*endpoint, "Bearer token-1", "1.4.2"),
              "POST /base/api/v1/user/whitelistPulse HTTP/1.1\r\n"
              "Host: panel.example\r\n"
              "Accept: application/json\r\n"
              "Content-Type: application/json\r\n"
              "User-Agent: Korvane-MacOS/1.4.2\r\n"
              "X-Korvane-Client: macos\r\n"
              "Authorization: Bearer token-1\r\n"
              "Accept-Encoding: identity\r\n"
              "Connection: close\r\n"
              "Content-Length: 2\r\n"
              "\r\n"
              "{}");

    const struct {
        std::string base;
        std::string version;
        std::string hostLine;
        std::string agentLine;
    } hosts[] = {
        {"https://panel.example:443", "1.0", "Host: panel.example\r\n", "Korvane-MacOS/1.0\r\n"},
        {"https://panel.example:8443", "1.0", "Host: panel.example:8443\r\n", "Korvane-MacOS/1.0\r\n"},
        {"https://[2001:db8::7]", "2.0 (beta)", "Host: [2001:db8::7]\r\n", "Korvane-MacOS/2.0beta\r\n"},
        {"https://[2001:db8::7]:8443", "v_1.2-rc", "Host: [2001:db8::7]:8443\r\n",
         "Korvane-MacOS/v_1.2-rc\r\n"},
        {"https://panel.example", "123456789012345678901234567890", "Host: panel.example\r\n",
         "Korvane-MacOS/12345678901234567890\r\n"},
    };
    for (const auto& c : hosts) {
        auto parsed = KorvanePhysicalPulse::endpoint(c.base);
        ASSERT_TRUE(parsed) << c.base;
        const auto text = KorvanePhysicalPulse::request(*parsed, "Bearer t", c.version).value_or("");
        EXPECT_NE(text.find("\r\n" + c.hostLine), std::string::npos) << c.base << "\n" << text;
        EXPECT_NE(text.find("User-Agent: " + c.agentLine), std::string::npos) << c.version;
    }
}

TEST(PulseRequestTest, CredentialsAndEndpointsUnfitToSendGiveNoRequest) {
    const auto endpoint = *KorvanePhysicalPulse::endpoint("https://panel.example");
    const std::string longest = "Bearer " + std::string(4096 - 7, 'a');
    EXPECT_TRUE(KorvanePhysicalPulse::request(endpoint, longest, "1"));
    for (const std::string& authorization :
         {longest + "a", std::string("bearer abc"), std::string("Bearer a\r\nX-Evil: 1"),
          std::string("Bearer \x7f"), std::string("Bearer é"), std::string("Token abc")})
        EXPECT_FALSE(KorvanePhysicalPulse::request(endpoint, authorization, "1")) << authorization;

    KorvanePulseEndpoint bad = endpoint;
    bad.path = "/other";
    EXPECT_FALSE(KorvanePhysicalPulse::request(bad, "Bearer t", "1"));
    bad.path = "/a b/api/v1/user/whitelistPulse";
    EXPECT_FALSE(KorvanePhysicalPulse::request(bad, "Bearer t", "1"));
    bad = endpoint;
    bad.port = 0;
    EXPECT_FALSE(KorvanePhysicalPulse::request(bad, "Bearer t", "1"));
    bad.port = 65536;
    EXPECT_FALSE(KorvanePhysicalPulse::request(bad, "Bearer t", "1"));
    bad = endpoint;
    bad.host = "panel.example\r\nX: y";
    EXPECT_FALSE(KorvanePhysicalPulse::request(bad, "Bearer t", "1"));
}

struct AnswerCase {
    std::string name;
    std::string answer;
    Pulse open;          // while the connection is still open
    Pulse closed = open; // once the peer has closed
};

std::vector<AnswerCase> answerCases() {
    const std::string ok = "HTTP/1.1 200 OK", chunks = "Transfer-Encoding: chunked\r\n";
    const std::string length = "Content-Length: " + std::to_string(kAccepted.size()) + "\r\n";
    std::string capitals = chunked({kAccepted});
    capitals.replace(capitals.find("Transfer-Encoding: chunked"), 26, "TRANSFER-ENCODING: Chunked");
    const Pulse accepted = Result::Accepted, invalid = Result::InvalidResponse;
    return {
        {"content length", withLength(kAccepted), accepted},
        {"not accepted", withLength(R"({"status":"success","data":{"accepted":false}})"), invalid},
        {"another status", withLength(R"({"status":"fail","data":{"accepted":true}})"), invalid},
        {"body not json", withLength("<html></html>"), invalid},
        {"body still coming", withLength(kAccepted).substr(0, withLength(kAccepted).size() - 3), kMore,
         invalid},
        {"bytes beyond the length", withLength(kAccepted) + "garbage", accepted},
        {"the largest answer", acceptedAnswerOf(65536), accepted},
        {"one byte more", acceptedAnswerOf(65537), invalid},
        {"head still coming", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", kMore, invalid},
        {"nothing yet", "", kMore, invalid},
        {"one chunk", chunked({kAccepted}), accepted},
        {"one-byte chunks", chunked(bytesOf(kAccepted)), accepted},
        {"chunk extensions", chunked({kAccepted.substr(0, 9), kAccepted.substr(9)}, true, ";name=value"),
         accepted},
        {"chunked in capitals", capitals, accepted},
        {"no last chunk", chunked({kAccepted}, false), kMore, invalid},
        {"chunk size not hex", head(ok, chunks) + "zz\r\n", invalid},
        {"chunk without its line end", head(ok, chunks) + "2\r\n{}XX", invalid},
        {"chunk too large", head(ok, chunks) + "10001\r\n", invalid},
        {"401", head("HTTP/1.1 401 Unauthorized", ""), Result::Unauthorized},
        {"403 before its body", head("HTTP/1.1 403 Forbidden", "Content-Length: 100\r\n"),
         Result::Unauthorized},
        {"429", head("HTTP/1.1 429 Too Many Requests", ""), Result::RateLimited},
        {"599", head("HTTP/1.0 599 Whatever", ""), Result::ServerError},
        {"301", head("HTTP/1.1 301 Moved", "Location: https://elsewhere/\r\n"), invalid},
        {"HTTP/2", withLength(kAccepted, "HTTP/2 200"), invalid},
        {"two-digit status", withLength(kAccepted, "HTTP/1.1 20 OK"), invalid},
        {"status without reason, runs of blanks", withLength(kAccepted, "HTTP/1.1   200"), accepted},
        {"head not UTF-8", head("HTTP/1.1 200 \xff", length) + kAccepted, invalid},
        {"negative length", head(ok, "Content-Length: -5\r\n") + kAccepted, invalid},
        {"length beyond the limit", head(ok, "Content-Length: 65537\r\n") + kAccepted, invalid},
        {"length twice, equal", head(ok, length + length) + kAccepted, invalid},
        {"length twice, conflicting", head(ok, "Content-Length: 2\r\n" + length) + kAccepted, invalid},
        {"length and chunks", head(ok, length + chunks) + kAccepted, invalid},
        {"another coding", head(ok, "Transfer-Encoding: gzip, chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n",
         invalid},
        {"a look-alike field is no framing",
         head(ok, "X-Transfer-Encoding: chunked\r\n" + length) + kAccepted, accepted},
        {"blank before the colon", head(ok, "Content-Length : 2\r\n") + "{}", invalid},
        {"folded field", head(ok, "X-A: 1\r\n " + length) + kAccepted, invalid},
        {"until close, whole", head(ok, "") + kAccepted, kMore, accepted},
        // Found by fuzzing: read by read, the object alone was accepted when a read ended after it.
        {"until close, bytes after the object",
         "HTTP/1.1 200 OK\r\nContent-Type: applicHTTP/1.0 200 OK\r\n\r\n" + kAccepted + "cc=pted\":true}}",
         kMore, invalid},
        {"decided, then more than the limit", withLength(kAccepted) + std::string(70000, 'x'), accepted},
        {"until close, partial", head(ok, "") + kAccepted.substr(0, 20), kMore, invalid},
        {"until close, not an object", head(ok, "") + "[1]", kMore, invalid},
    };
}

std::string describe(Pulse result) {
    return result ? std::string(failureReason(*result)) + "/" + std::to_string(int(*result)) : "more";
}

TEST(PulseResponseTest, EveryAnswerIsClassifiedTheSameWholeAndInPieces) {
    ASSERT_EQ(acceptedAnswerOf(65536).size(), 65536u);
    ASSERT_EQ(acceptedAnswerOf(65537).size(), 65537u);
    for (const auto& c : answerCases()) {
        EXPECT_EQ(describe(KorvanePhysicalPulse::parseResponse(c.answer, false)), describe(c.open)) << c.name;
        EXPECT_EQ(describe(KorvanePhysicalPulse::parseResponse(c.answer, true)), describe(c.closed))
            << c.name;

        // Fed in pieces (one byte at a time for the short ones), the parser agrees with a fresh
        // one given everything so far, at every step, and settles once.
        PulseResponseParser parser;
        const std::size_t step = std::max<std::size_t>(1, c.answer.size() / 600);
        Pulse settled;
        for (std::size_t at = 0; at < c.answer.size() && !settled; at += step) {
            const std::string_view piece = std::string_view(c.answer).substr(at, step);
            settled = parser.feed(piece, false);
            ASSERT_EQ(describe(settled), describe(KorvanePhysicalPulse::parseResponse(
                                             c.answer.substr(0, at + piece.size()), false)))
                << c.name << " after " << at + piece.size() << " bytes";
        }
        // Settled early or at the close, it is the classification of the whole answer.
        if (!settled) settled = parser.feed({}, true);
        EXPECT_EQ(describe(settled), describe(c.closed)) << c.name;
        EXPECT_EQ(describe(parser.feed("anything", true)), describe(settled)) << c.name << ": it is final";
    }
}

TEST(PulseResponseTest, ChunkedBodiesDecodeOnlyWhenWholeAndWellFormed) {
    const std::string largest(65536, 'x');
    const struct {
        std::string body;
        std::optional<std::string> decoded;
    } cases[] = {
        {"5;a=b;c\r\nhello\r\n1\r\n!\r\n0;last\r\n", "hello!"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"5\r\nhello\r\n", std::nullopt},
        {"5 \r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"10000\r\n" + largest + "\r\n0\r\n\r\n", largest},
        {"10000\r\n" + largest + "\r\n1\r\nx\r\n0\r\n\r\n", std::nullopt},
        {"ffffffffffffffffffff\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KorvanePhysicalPulse::decodeChunks(c.body), c.decoded) << c.body.substr(0, 40);
}

TEST(PulseRouteTest, TheFirstInterfaceLineDecides) {
    const struct {
        std::string output;
        std::optional<std::string> name;
    } cases[] = {
        {"   route to: 192.0.2.1\ndestination: default\n  interface: en0\n      flags: <UP,DONE>\n", "en0"},
        {"interface: utun3", "utun3"},
        {"  interface:    en1   \r\n", "en1"},
        {"gateway: 10.0.0.1\ninterface: en1\ninterface: en0\n", "en1"},
        {"interface: en-0\ninterface: en0\n", std::nullopt},
        {"interface:\n", std::nullopt},
        {"interface: " + std::string(32, 'a'), std::string(32, 'a')},
        {"interface: " + std::string(33, 'a'), std::nullopt},
        {"interface: ethé0", std::nullopt},
        {"xinterface: en0", std::nullopt},
        {"route: writing to routing socket: not in table\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KorvanePhysicalPulse::routeInterface(c.output), c.name) << c.output;
}

} // namespace
