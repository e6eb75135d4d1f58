/*
 * Serves a DER file of certificates over HTTP on the loopback address, with selectable faults, and
 * provides a proxy that counts GET requests and relays them to loopback servers. Both rest on
 * LoopbackListener, whose thread accepts a connection, runs the handler to its end and closes the
 * socket before taking the next. Request counters are atomic and the mode is guarded by a mutex,
 * since other threads may use them meanwhile. Destroying a listener waits for the running handler,
 * so the long waits check stopping().
 */
#include "tests/card/offcardserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"

namespace vcard {

namespace {

constexpr int kPollMs = 100;
constexpr std::size_t kMaxRequest = 16384;

int listenLoopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Waits for a connection while not stopped; -1 when stopped.
int acceptUntil(int listenFd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

// The request head (up to the blank line), read for at most two seconds.
std::string readHead(int fd) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[1024];
    // Ends at the blank line, the size limit, the deadline or a closed connection, and returns
    // whatever has arrived, so callers must check the head themselves.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequest &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

void sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a client that hung up an error return instead of a SIGPIPE, which
        // would by default end the process; the remaining data is then dropped without a report.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// The length is passed apart from the body so that Truncated can announce 1000 bytes, for example,
// and send only 500.
std::string response(int status, const char* reason, const std::string& body, std::size_t contentLength) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(contentLength) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes entryValue(const OffCardEntry& e) { return concat({{0x02, 0x01, e.keyReference}, e.certificate}); }

}  // namespace

Bytes offCardFile(const std::vector<OffCardEntry>& entries) {
    Bytes body;
    for (const auto& e : entries) body = concat({body, tlv({0x30}, entryValue(e))});
    return tlv({0x30}, body);
}

std::vector<OffCardEntry> offCardEntries(const std::string& presetName) {
    CardState s = preset(presetName);
    std::vector<OffCardEntry> out;
    if (s.applications.empty()) return out;
    const Application& app = s.applications[0];
    for (std::uint8_t ref = 0x82; ref <= 0x95; ++ref) {
        auto slot = app.keys.find(ref);
        // Keeps a reference only if the first application has a key there and no certificate
        // object for it. For 83 the name becomes Virtual Card Key 83 and the number passed along
        // 0x183.
        if (slot == app.keys.end() || !slot->second.present() || app.objects.count(certificateTag(ref))) continue;
        char cn[40];
        std::snprintf(cn, sizeof cn, "Virtual Card Key %02X", ref);
        out.push_back({ref, issueCertificate(cn, slot->second.key, 0x100 + ref, "critical,keyAgreement")});
    }
    return out;
}

LoopbackListener::LoopbackListener(std::function<void(int)> handler) : m_handler(std::move(handler)) {
    // The socket listens and the port is known before the thread starts; a failure here throws
    // with no thread running.
    m_listen = listenLoopback(m_port);
    m_thread = std::thread([this] {
        for (int fd; (fd = acceptUntil(m_listen, m_stop)) >= 0;) {
            m_handler(fd);
            ::close(fd);
        }
    });
}

LoopbackListener::~LoopbackListener() {
    // The order matters: the flag ends the accept loop, join waits for it and for a handler still
    // running, and only then is the socket closed that the thread polls.
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

// The listener comes last because its thread may call answer at once, which needs the entries and
// the mode. An empty list is replaced by the entries of history-kind3.
OffCardServer::OffCardServer(OffCardMode mode, std::vector<OffCardEntry> entries)
    : m_entries(entries.empty() ? offCardEntries("history-kind3") : std::move(entries)),
      m_mode(mode),
      m_listener([this](int fd) { answer(fd); }) {}

OffCardServer::~OffCardServer() = default;

std::string OffCardServer::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/offcard.der"; }

void OffCardServer::setMode(OffCardMode mode) {
    std::lock_guard lock(m_mutex);
    m_mode = mode;
}

Bytes OffCardServer::body() const { return offCardFile(m_entries); }

void OffCardServer::answer(int fd) {
    std::string head = readHead(fd);
    if (head.rfind("GET ", 0) != 0) {
        sendAll(fd, response(400, "Bad Request", "", 0));
        return;
    }
    // Counts GET requests in any mode and for any path, before the reply is sent.
    ++m_requests;
    // Copied under the lock, which is then released, so setMode need not wait out a Slow reply.
    OffCardMode mode;
    {
        std::lock_guard lock(m_mutex);
        mode = m_mode;
    }
    // A copy for this request: modes that add entries must not change what body() and later
    // requests see. The first entry is copied as well, since push_back may move the vector's
    // elements.
    std::vector<OffCardEntry> entries = m_entries;
    const OffCardEntry first = entries.empty() ? OffCardEntry{} : entries.front();
    switch (mode) {
    case OffCardMode::Ok: break;
    case OffCardMode::NotFound: {
        const std::string body = "no off-card certificates here\n";
        sendAll(fd, response(404, "Not Found", body, body.size()));
        return;
    }
    case OffCardMode::Created: {
        const std::string body = text(offCardFile(entries));
        sendAll(fd, response(201, "Created", body, body.size()));
        return;
    }
    case OffCardMode::ServerError: sendAll(fd, response(500, "Internal Server Error", "", 0)); return;
    case OffCardMode::Slow:
        // Fifty naps of 100 ms make 5 s, cut short when the listener stops so that its destructor
        // does not wait the full time.
        for (int i = 0; i < 50 && !m_listener.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    case OffCardMode::Truncated: {
        const std::string body = text(offCardFile(entries));
        sendAll(fd, response(200, "OK", body.substr(0, body.size() / 2), body.size()));
        return;
    }
    // Copies of the first entry fill the list; 21 is one more than the 20 references from 82 to
    // 95.
    case OffCardMode::TwentyOne:
        while (entries.size() < 21) entries.push_back(first);
        break;
    case OffCardMode::ShortEntry: {
        Bytes inner = tlv({0x30}, {0x02, 0x01});  // two bytes: no key reference
        for (const auto& e : entries) inner = concat({inner, tlv({0x30}, entryValue(e))});
        const std::string body = text(tlv({0x30}, inner));
        sendAll(fd, response(200, "OK", body, body.size()));
        return;
    }
    case OffCardMode::OnCardSlot: entries.push_back({0x9A, first.certificate}); break;
    case OffCardMode::EmptySlot: entries.push_back({0x85, first.certificate}); break;
    }
    const std::string body = text(offCardFile(entries));
    sendAll(fd, response(200, "OK", body, body.size()));
}

CountingProxy::CountingProxy() : m_listener([this](int fd) { forward(fd); }) {}

std::string CountingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void CountingProxy::forward(int fd) {
    std::string head = readHead(fd);
    // GET http://host:port/path HTTP/1.x
    const std::string prefix = "GET http://";
    std::size_t lineEnd = head.find("\r\n");
    if (head.rfind(prefix, 0) != 0 || lineEnd == std::string::npos) {
        sendAll(fd, response(400, "Bad Request", "", 0));
        return;
    }
    // Counted before the target is checked, so requests answered 403 or 502 count too.
    ++m_requests;
    // A target of localhost:4000/offcard.der splits into authority localhost:4000 and path
    // /offcard.der, then host localhost and port 4000. Without a slash the path is /, without a
    // colon the port is 80.
    std::string target = head.substr(prefix.size(), head.find(' ', prefix.size()) - prefix.size());
    std::size_t slash = target.find('/');
    std::string authority = target.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    std::string host = authority, portText = "80";
    if (std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    char* end = nullptr;
    // An empty port gives 0, and end stops at the first character that is not part of the number,
    // so 80x is refused below, as are 0 and 65536.
    unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    // Only servers on this machine's loopback address are reached.
    if ((host != "127.0.0.1" && host != "localhost") || *end != '\0' || port == 0 || port > 65535) {
        sendAll(fd, response(403, "Forbidden", "", 0));
        return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (up >= 0) ::close(up);
        sendAll(fd, response(502, "Bad Gateway", "", 0));
        return;
    }
    // HTTP/1.0 with Connection: close lets the end of the upstream connection mark the end of the
    // reply. The client's own headers are not passed on.
    sendAll(up, "GET " + path + " HTTP/1.0\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
    char buf[4096];
    for (int idle = 0; idle < 100 && !m_listener.stopping();) {  // at most 10 s without data
        pollfd p{up, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) {
            ++idle;
            continue;
        }
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Relayed unchanged, status line and headers included, so a reply cut short stays cut
        // short for the client.
        sendAll(fd, std::string(buf, static_cast<std::size_t>(n)));
        idle = 0;
    }
    ::close(up);
}

}  // namespace vcard
