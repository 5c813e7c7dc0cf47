// One connection on a socket pair: payload rules of the sender and the bounded queue of a
// client that does not read.

#include "remote/ComServer.h"
#include "testsupport/UnexpectedFacets.h"
#include "remote_test_support.h"

#include <sys/socket.h>

using namespace RemoteTest;

namespace {

// Each test gets its own socket pair: the server owns fds[0] and the test's client adopts fds[1],
// so no port or listener is involved.
class HvpConnectionConcurrent : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // SOCK_CLOEXEC keeps both ends out of any child process, so a close here really ends the
        // stream.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = std::make_unique<ComServer>(TestSupport::Unexpected(), nullptr, nullptr, fds[0]);
        client.Adopt(fds[1]);
        server->StartServer();
        // ASSERT inside SetUp aborts the test if the server never reports the connection.
        ASSERT_TRUE(WaitFor([&] { return server->IsConnected(); }));
    }
    void TearDown() override {
        // The second test ends with the connection already closed, so this teardown must also work
        // on a server that has lost its client.
        server->StopServer();
        server->Join();
    }
    std::unique_ptr<ComServer> server;
    HvpTestClient client;
};

TEST_F(HvpConnectionConcurrent, PayloadsEndAtTheirFirstNulAndMarkersAreRefusedWithoutACounter) {
    TestSupport::LogCapture log;
    // The explicit length of 17 keeps the embedded NUL: "CAMINFO line" (12) plus the NUL plus
    // "rest" (4). The server cuts the payload at that NUL rather than refusing it.
    server->SendToClient(std::string("CAMINFO line\0rest", 17));
    // A payload holding a frame marker anywhere, or consisting of one, is refused. These two lines
    // are the two refusals counted below.
    server->SendToClient("INFO x HVPEND y");
    server->SendToClient("HVPSTART");
    server->SendToClient("INFO after");
    HvpTestClient::Frame first, second;
    ASSERT_TRUE(client.ReadFrame(first, kWaitMs));
    ASSERT_TRUE(client.ReadFrame(second, kWaitMs));
    EXPECT_EQ(first.payload, "CAMINFO line");
    // The first frame the server sends here carries counter 0; the following check shows that
    // refused payloads do not advance it.
    EXPECT_EQ(first.counter, 0);
    EXPECT_EQ(second.payload, "INFO after");
    EXPECT_EQ(second.counter, 1) << "a refused payload takes no counter";
    EXPECT_EQ(log.Count("HVP-Server: Could not send message to HVP client, it contains a reserved token: "), 2);
}

TEST_F(HvpConnectionConcurrent, AClientThatDoesNotReadIsClosedWithTheWriteLineAndTheQueueStaysBounded) {
    TestSupport::LogCapture log;
    const std::string line(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    std::size_t most = 0;
    // The client never reads, so the socket buffer fills and sends pile up in the server's queue
    // until it gives up the connection. The 20-second limit only stops the loop if it never does.
    while (server->IsConnected() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        server->SendToClient("INFO " + line);
        // The queue is sampled after every send, so most is the largest size observed, not just
        // the last one.
        most = std::max(most, server->QueuedBytes());
    }
    EXPECT_FALSE(server->IsConnected());
    EXPECT_LE(most, ComServer::kMaxQueuedBytes);
    // Being disconnected comes first; the server only reports IsFinished afterwards, so this check
    // waits for it.
    EXPECT_TRUE(WaitFor([&] { return server->IsFinished(); }));
    EXPECT_TRUE(log.Contains("HVP-Server: Could not write to stream, closing connection ("));
    EXPECT_TRUE(log.Contains("HVP-Server: connection closed"));
}

}  // namespace
