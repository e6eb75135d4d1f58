// The vpcd transport against a small stand-in for vpcd on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/card/presets.h"
#include "tests/card/vpcdcard.h"

namespace vcard {
namespace {

// vpcd's side: listens, accepts the card, sends frames and reads answers.
class FakeVpcd {
public:
    // The port in the address stays zero, so the kernel picks a free one and getsockname reads it
    // back. Listening starts here, before a test builds its transport, so a connect can complete
    // in the backlog before accept() is called.
    FakeVpcd() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_listen, 2), 0);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~FakeVpcd() {
        closeCard();
        close(m_listen);
    }
    std::uint16_t port() const { return m_port; }

    bool accept(int timeoutMs = 10000) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        m_card = ::accept(m_listen, nullptr, nullptr);
        return m_card >= 0;
    }
    void closeCard() {
        if (m_card >= 0) close(m_card);
        m_card = -1;
    }
    // A frame is a two-byte big-endian length and then the payload: the one byte 04 goes out as 00
    // 01 04. MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a
    // SIGPIPE that would end the test program.
    void send(const Bytes& payload) {
        Bytes frame = {static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        ASSERT_EQ(::send(m_card, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // The next frame's payload; nullopt when the card closed the connection.
    std::optional<Bytes> receive() {
        std::uint8_t head[2];
        if (!readAll(head, 2)) return std::nullopt;
        Bytes payload(std::size_t(head[0]) << 8 | head[1]);
        // A zero length yields an empty payload, which is distinct from nullopt.
        if (!payload.empty() && !readAll(payload.data(), payload.size())) return std::nullopt;
        return payload;
    }
    std::optional<Bytes> exchange(const Bytes& payload) {
        send(payload);
        return receive();
    }

private:
    // TCP may split a frame, so this loops until n bytes are in. The ten seconds apply to each
    // wait for more data, and a timeout gives false just as a close or an error does.
    bool readAll(std::uint8_t* p, std::size_t n) {
        while (n) {
            pollfd fd{m_card, POLLIN, 0};
            if (poll(&fd, 1, 10000) != 1) return false;
            ssize_t r = recv(m_card, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    int m_listen = -1;
    int m_card = -1;
    std::uint16_t m_port = 0;
};

TEST(VpcdCard, ContactEventsAtrAndApdus) {
    FakeVpcd vpcd;
    VirtualCard card(preset("piv"));
    VpcdCard transport(card, vpcd.port());
    transport.insert();
    ASSERT_TRUE(vpcd.accept());
    // accept() succeeds once the kernel has the connection, which can be before the transport has
    // noted it.
    ASSERT_TRUE(transport.waitConnected(std::chrono::seconds(10)));

    EXPECT_EQ(vpcd.exchange({0x04}), card.atr());
    vpcd.send({0x01});  // power on: no answer
    EXPECT_EQ(toHex(*vpcd.exchange(fromHex("00 A4 04 0C 05 A0 00 00 03 08"))), "90 00");
    EXPECT_EQ(card.selectedApplication(), 0);
    vpcd.send({0x02});  // reset: no answer, selection gone
    EXPECT_EQ(toHex(*vpcd.exchange(fromHex("00 CB 3F FF 03 5C 01 7E 00"))), "6D 00");
    vpcd.send({0x00});  // power off
    // Power off has no answer, so this exchange also shows that the earlier frame was handled
    // before powered() is read.
    EXPECT_EQ(vpcd.exchange({0x04}), card.atr());  // the ATR is asked for while unpowered too
    EXPECT_FALSE(card.powered());
    // The two are the SELECT and the GET DATA; the one-byte control frames don't count.
    EXPECT_EQ(card.apduCount(), 2u);
}

TEST(VpcdCard, ReconnectsWhenVpcdClosesAndStaysOutAfterADrop) {
    FakeVpcd vpcd;
    VirtualCard card(preset("piv"));
    VpcdCard transport(card, vpcd.port());
    transport.insert();
    ASSERT_TRUE(vpcd.accept());
    // Powering on first gives the unpowered check after the reconnect something to prove.
    vpcd.send({0x01});
    vpcd.closeCard();  // pcscd went away: the card connects again
    ASSERT_TRUE(vpcd.accept());
    EXPECT_EQ(transport.lastEnd(), VpcdCard::End::PeerClosed);
    EXPECT_EQ(vpcd.exchange({0x04}), card.atr());
    EXPECT_FALSE(card.powered());  // a new connection starts unpowered

    FaultRule drop;
    drop.name = "pulled";
    drop.pattern = fromHex("00 CB");
    drop.action = FaultRule::Action::Drop;
    card.addFault(drop);
    vpcd.send({0x01});
    EXPECT_FALSE(vpcd.exchange(fromHex("00 CB 3F FF 03 5C 01 7E 00")).has_value());
    // The wait is meant to run out, so it is far shorter than the default.
    EXPECT_FALSE(vpcd.accept(300));  // stays out until inserted again
    EXPECT_EQ(transport.lastEnd(), VpcdCard::End::Dropped);
    EXPECT_FALSE(transport.connected());

    transport.insert();
    EXPECT_TRUE(vpcd.accept());
    transport.remove();
    EXPECT_FALSE(transport.connected());
}

TEST(VpcdCard, AnswerTooLongForAFrameIsAnErrorNotACut) {
    FakeVpcd vpcd;
    VirtualCard card(preset("piv"));
    // A two-byte length ends at 65535; 70000 is 0x11170 and would be cut to 0x1170, or 4464.
    Bytes content(70000, 0x5A);
    card.putObject(fromHex("5FC105"), tlv({0x53}, content));
    VpcdCard transport(card, vpcd.port());
    transport.insert();
    ASSERT_TRUE(vpcd.accept());
    vpcd.send({0x01});
    // Without a selection GET DATA gives 6D 00, as the first test shows, and the length would
    // never matter.
    EXPECT_EQ(toHex(*vpcd.exchange(fromHex("00 A4 04 0C 05 A0 00 00 03 08"))), "90 00");
    // This is the extended form: 00 00 05 announces five data bytes, and the final 00 00 asks for
    // the longest answer.
    EXPECT_EQ(toHex(*vpcd.exchange(fromHex("00 CB 3F FF 00 00 05 5C 03 5F C1 05 00 00"))), "6F 00");
}

}  // namespace
}  // namespace vcard
