// The off-card certificate server of the virtual PIV card: a small HTTP server on 127.0.0.1
// (random port) that serves the off-card key history file, and a counting HTTP proxy that
// forwards to loopback servers only.
//
//   vcard::OffCardServer server(vcard::OffCardMode::Ok, vcard::offCardEntries("history-kind3"));
//   fetch server.url() ...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/card/bytes.h"

namespace vcard {

// One entry of the off-card file: 30 L { 02 01 <key reference> <certificate DER> }.
struct OffCardEntry {
    std::uint8_t keyReference = 0;
    Bytes certificate;
};
// 30 L { entry, ... }.
Bytes offCardFile(const std::vector<OffCardEntry>& entries);
// The entries for a preset's off-card keys: the certificates of the present keys of retired
// slots without a certificate on the card (history-kind3: 83).
std::vector<OffCardEntry> offCardEntries(const std::string& presetName);

// Accepts connections on 127.0.0.1 (a random port) on its own thread and hands each one to the
// handler, one at a time; the connection is closed after the handler. Stops when destroyed.
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int fd)> handler);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return m_port; }
    bool stopping() const { return m_stop; }

private:
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::function<void(int)> m_handler;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

enum class OffCardMode {
    Ok,           // 200 with the file
    NotFound,     // 404 with a body
    Created,      // 201 with the file as its body
    ServerError,  // 500 without a body
    Slow,         // 200 after 5 s
    Truncated,    // 200 whose body ends before its Content-Length
    TwentyOne,    // 200 with 21 entries
    ShortEntry,   // 200 with an entry shorter than 3 bytes
    OnCardSlot,   // 200 with an entry for 9A, which has its certificate on the card
    EmptySlot,    // 200 with an entry for 85, a slot without a key
};

class OffCardServer {
public:
    explicit OffCardServer(OffCardMode mode, std::vector<OffCardEntry> entries = {});
    ~OffCardServer();
    OffCardServer(const OffCardServer&) = delete;
    OffCardServer& operator=(const OffCardServer&) = delete;

    std::uint16_t port() const { return m_listener.port(); }
    std::string url() const;  // http://127.0.0.1:<port>/offcard.der
    void setMode(OffCardMode mode);
    unsigned requests() const { return m_requests; }
    Bytes body() const;  // what mode Ok serves

private:
    void answer(int fd);

    std::vector<OffCardEntry> m_entries;
    mutable std::mutex m_mutex;
    OffCardMode m_mode;
    std::atomic<unsigned> m_requests{0};
    LoopbackListener m_listener;  // last: it stops before the members above go
};

// Forwards GET requests in the absolute form to http://127.0.0.1 or http://localhost servers
// and counts them; any other target is answered 403.
class CountingProxy {
public:
    CountingProxy();

    std::uint16_t port() const { return m_listener.port(); }
    std::string url() const;  // http://127.0.0.1:<port>
    unsigned requests() const { return m_requests; }

private:
    void forward(int fd);

    std::atomic<unsigned> m_requests{0};
    LoopbackListener m_listener;
};

}  // namespace vcard
