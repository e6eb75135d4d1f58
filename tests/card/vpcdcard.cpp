/*
 * Connects a virtual card to a vpcd server over TCP and answers the frames that arrive,
 * reconnecting until it is stopped. run() loops on its caller's thread or on the one insert()
 * starts: connectOnce() opens the socket, serve() passes frames to m_card until the connection
 * ends, and the reason lands in m_lastEnd. A stop sets m_stop and then makes the m_wake eventfd
 * readable, which ends the waits in pause() and readExact().
 */
#include "tests/card/vpcdcard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vcard {

VpcdCard::VpcdCard(VirtualCard& card, std::uint16_t port, std::string host)
    : m_card(card), m_port(port), m_host(std::move(host)) {
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) throw std::runtime_error("eventfd failed");
}

VpcdCard::~VpcdCard() {
    remove();
    close(m_wake);
}

void VpcdCard::insert() {
    remove();
    std::uint64_t drain;
    // pause() and readExact() poll m_wake without reading it, so an earlier stop leaves it
    // readable. Undrained, it would make the new thread's waits return at once and spin.
    while (read(m_wake, &drain, sizeof drain) > 0) {
    }
    m_stop = false;
    m_thread = std::thread([this] { run(false); });
}

void VpcdCard::remove() {
    // Ends only a thread that insert() started; a run() on the caller's own thread needs
    // requestStop().
    if (!m_thread.joinable()) return;
    requestStop();
    m_thread.join();
}

void VpcdCard::requestStop() {
    // The flag goes first: a wait woken while m_stop is still false would carry on.
    m_stop = true;
    std::uint64_t one = 1;
    // Only async-signal-safe calls here: the vcard tool calls this from a signal handler.
    [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof one);
}

bool VpcdCard::waitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_connected.load(); });
}

bool VpcdCard::pause(std::chrono::milliseconds d) {
    pollfd p{m_wake, POLLIN, 0};
    poll(&p, 1, static_cast<int>(d.count()));
    return !m_stop;
}

void VpcdCard::run(bool reinsertAfterDrop) {
    while (!m_stop) {
        int fd = connectOnce();
        if (fd < 0) {
            if (!pause(std::chrono::milliseconds(50))) break;
            continue;
        }
        {
            // Changing the flag under m_mutex keeps waitConnected() from missing the notify
            // between its test and its sleep.
            std::lock_guard lock(m_mutex);
            m_connected = true;
        }
        m_changed.notify_all();
        End end = serve(fd);
        close(fd);
        {
            std::lock_guard lock(m_mutex);
            m_connected = false;
            m_lastEnd = end;
        }
        m_changed.notify_all();
        // Whatever ended the connection, the card has lost power.
        if (m_card.powered()) m_card.powerOff();
        // PeerClosed and Error fall through to a new connection after 50 ms.
        if (end == End::Dropped && !reinsertAfterDrop) break;
        if (end != End::Stopped && !pause(std::chrono::milliseconds(50))) break;
    }
}

int VpcdCard::connectOnce() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    // inet_pton takes a numeric IPv4 address; a host name fails here like a refused connection,
    // and run() keeps retrying.
    if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Without these every exchange waits for a delayed ACK (about 40 ms).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool VpcdCard::readExact(int fd, std::uint8_t* out, std::size_t n, End& end) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            end = End::Error;
            return false;
        }
        // A stop wins over data that is already waiting, so a half-read frame is given up.
        if (m_stop) {
            end = End::Stopped;
            return false;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);  // cleared by the kernel after use
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r == 0) {
            end = End::PeerClosed;
            return false;
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A failed recv counts as a closed peer; End::Error stands for a failed poll.
            end = End::PeerClosed;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool VpcdCard::writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

VpcdCard::End VpcdCard::serve(int fd) {
    End end = End::Stopped;
    Bytes payload;
    for (;;) {
        std::uint8_t head[2];
        if (!readExact(fd, head, 2, end)) return end;
        // The high byte comes first: 01 02 announces 258 bytes.
        std::size_t size = std::size_t(head[0]) << 8 | head[1];
        payload.resize(size);
        if (size && !readExact(fd, payload.data(), size, end)) return end;

        Bytes reply;
        bool answer = false;
        if (size == 1) {
            switch (payload[0]) {
            case 0x00: m_card.powerOff(); break;
            case 0x01: m_card.powerOn(); break;
            case 0x02: m_card.reset(); break;
            case 0x04:
                reply = m_card.atr();
                answer = true;
                break;
            default: break;  // unknown event: ignored
            }
        } else {
            Answer a = m_card.exchange(payload);
            // The delay runs before the drop test, so a rule with both holds the line open first
            // and then cuts it without an answer.
            if (a.delayMs && !pause(std::chrono::milliseconds(a.delayMs))) return End::Stopped;
            if (a.drop) return End::Dropped;
            reply = std::move(a.response);
            answer = true;
        }
        if (!answer) continue;
        if (reply.size() > 0xFFFF) reply = {0x6F, 0x00};  // a frame cannot carry it; never cut an answer
        Bytes frame = {static_cast<std::uint8_t>(reply.size() >> 8), static_cast<std::uint8_t>(reply.size())};
        frame.insert(frame.end(), reply.begin(), reply.end());
        if (!writeAll(fd, frame.data(), frame.size())) return End::PeerClosed;
    }
}

}  // namespace vcard
