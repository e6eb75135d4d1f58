// The vpcd transport: the virtual card as a client of vsmartcard's vpcd reader driver in pcscd.
//
// vpcd listens on 35963 for the card of "Virtual PCD 00 00" and on 35964 for "... 00 01".
// Frames are a 2-byte big-endian length and a payload; a 1-byte payload is a contact event
// (00 power off, 01 power on, 02 reset, 04 ATR request), anything else a command APDU.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/card/virtualcard.h"

namespace vcard {

constexpr std::uint16_t kVpcdPort = 35963;

class VpcdCard {
public:
    enum class End { Stopped, Dropped, PeerClosed, Error };

    explicit VpcdCard(VirtualCard& card, std::uint16_t port = kVpcdPort, std::string host = "127.0.0.1");
    ~VpcdCard();
    VpcdCard(const VpcdCard&) = delete;
    VpcdCard& operator=(const VpcdCard&) = delete;

    static std::uint16_t portForSlot(unsigned slot) { return static_cast<std::uint16_t>(kVpcdPort + slot); }

    // Inserts the card: a thread connects to vpcd (retrying until it listens) and serves it.
    // When vpcd closes the connection the thread connects again; after a dropped connection
    // (fault rule) the card stays out until insert() is called again.
    void insert();
    // Removes the card: closes the connection and ends the thread.
    void remove();
    bool connected() const { return m_connected.load(); }
    // Waits until the card is connected to vpcd; false on timeout.
    bool waitConnected(std::chrono::milliseconds timeout);
    // How the last connection ended.
    End lastEnd() const { return m_lastEnd.load(); }

    // Serves on the calling thread until stop() is called from another thread (or a signal
    // handler sets the stop flag through requestStop()); reconnects like the thread does, and
    // also after a drop when reinsertAfterDrop is set.
    void run(bool reinsertAfterDrop);
    void requestStop();

private:
    int connectOnce();
    End serve(int fd);
    bool readExact(int fd, std::uint8_t* out, std::size_t n, End& end);
    bool writeAll(int fd, const std::uint8_t* data, std::size_t n);
    bool pause(std::chrono::milliseconds d);  // false when stopped meanwhile

    VirtualCard& m_card;
    std::uint16_t m_port;
    std::string m_host;
    int m_wake = -1;  // eventfd that interrupts waits
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::atomic<End> m_lastEnd{End::Stopped};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace vcard
