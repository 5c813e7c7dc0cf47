// One client floods the server with frames it cannot parse: the lines they cause are cut to
// a few hundred with a count of the rest, and the log files still hold what came before.

#include "remote_test_support.h"

#include "core/LogSingleton.h"
#include "remote/ClientLog.h"
#include "remote/ComServer.h"
#include "testsupport/UnexpectedFacets.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace RemoteTest;

namespace {

class HvpLogFlood : public ServerFixture {};

// The lines of the rotating log files, oldest file first.
std::vector<std::string> LogFileLines() {
    LogSingleton* log = LogSingleton::instance();
    log->Flush();
    std::vector<std::string> lines;
    for (int n = log->GetLogFileCount(); n >= 1; --n) {
        char name[32];
        std::snprintf(name, sizeof(name), "logMessages%02d.txt", n);
        std::ifstream in(name);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

bool Has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

TEST_F(HvpLogFlood, AHundredThousandUnparsableFramesLeaveAFewHundredLines) {
    LogSingleton::instance()->add("flood test: the line before the flood");
    HvpTestClient& client = Connect();

    // Frames of five kinds that get no reply: four log a line, one is printed only.
    const char* kinds[] = {"VAR NoSuchKeyword", "SYSTEM NoSuchKeyword", "CANBridge NoSuchKeyword", "NOSUCHTYPE x"};
    const int frames = 100000;
    const int perWrite = 1000;
    testing::internal::CaptureStdout();
    for (int sent = 0; sent < frames; sent += perWrite) {
        std::string bytes;
        for (int i = sent; i < sent + perWrite; ++i) {
            if (i % 5 == 4) {
                bytes += "HVPSTART " + std::to_string(i) + " VAR " + std::string(1, '\0') + " HVPEND";
            } else {
                bytes += "HVPSTART " + std::to_string(i) + " " + kinds[i % 5] + " HVPEND";
            }
        }
        ASSERT_TRUE(client.SendRaw(bytes));
    }
    ASSERT_TRUE(client.Send(1, "CMD GetVersion"));
    ASSERT_TRUE(client.WaitFor("INFO Version", 60000));
    LogSingleton::instance()->Flush();  // the console copy is written on the log's own thread
    const std::string printed = testing::internal::GetCapturedStdout();
    // The counts still held back are told when the connection ends.
    const std::shared_ptr<ComServer> server = Server(0);
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return server->IsFinished(); }));
    LogSingleton::instance()->add("flood test: the line after the flood");

    const std::vector<std::string> lines = LogFileLines();
    std::size_t first = lines.size();
    std::size_t last = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (Has(lines[i], "flood test: the line before the flood")) first = i;
        if (Has(lines[i], "flood test: the line after the flood")) last = i;
    }
    ASSERT_LT(first, lines.size()) << "the line before the flood was rotated away";
    ASSERT_LT(last, lines.size());

    const char* caused[] = {"HVP-Server: ERROR Could not parse VAR command!",
                            "HVP-Server: ERROR Could not parse system command",
                            "HVP-Server: ERROR Could not parse CANBridge command",
                            "HVP-Server: Frame holds a NUL byte, not parsed",
                            "HVP-Server: Protocol version requested from client"};
    const std::string countLine = "HVP-Server: lines of client input: ";
    int logged = 0;
    unsigned long long suppressed = 0;
    for (std::size_t i = first + 1; i < last; ++i) {
        const std::size_t at = lines[i].find(countLine);
        if (at != std::string::npos) {
            suppressed += std::stoull(lines[i].substr(at + countLine.size()));
            continue;  // a count names the line it counted
        }
        for (const char* text : caused) logged += Has(lines[i], text) ? 1 : 0;
    }
    int printedLines = 0;
    for (std::size_t at = printed.find("Read, but not parsed: PROG NOSUCHTYPE"); at != std::string::npos;
         at = printed.find("Read, but not parsed: PROG NOSUCHTYPE", at + 1)) {
        ++printedLines;
    }
    EXPECT_GT(logged, 0);
    EXPECT_GT(printedLines, 0);
    EXPECT_LE(logged + printedLines, 300);
    EXPECT_LE(last - first - 1, 400u) << "lines of all sources between the two";
    // Every frame the client sent, the GetVersion behind the flood too, is either in the
    // log, printed or counted.
    EXPECT_EQ(static_cast<unsigned long long>(logged + printedLines) + suppressed,
              static_cast<unsigned long long>(frames + 1));
}

// A client that connects and leaves a hundred times and more: the connection lines are cut to a
// few dozen with a count of the rest, and the line before them stays in the log files.
TEST_F(HvpLogFlood, AHundredConnectionsLeaveAFewDozenLinesAndACount) {
    LogSingleton::instance()->add("flood test: the line before the connections");
    const int connections = 120;
    for (int i = 0; i < connections; ++i) {
        HvpTestClient client;
        ASSERT_TRUE(client.Connect(port)) << i;
        client.Close();
    }
    ASSERT_TRUE(WaitFor([&] { return manager->ConnectionCount() == 0; }));
    // Served as before.
    HvpTestClient& last = Connect();
    ASSERT_TRUE(last.Send(1, "CMD GetVersion"));
    ASSERT_TRUE(last.WaitFor("INFO Version", 10000));
    clients.clear();
    manager->Stop();  // the counts still held back are told
    LogSingleton::instance()->add("flood test: the line after the connections");

    const std::vector<std::string> lines = LogFileLines();
    std::size_t first = lines.size();
    std::size_t end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (Has(lines[i], "flood test: the line before the connections")) first = i;
        if (Has(lines[i], "flood test: the line after the connections")) end = i;
    }
    ASSERT_LT(first, lines.size()) << "the line before the connections was rotated away";
    ASSERT_LT(end, lines.size());
    const std::string countLine = "HVP-Server: connect and disconnect lines: ";
    int accepted = 0;
    unsigned long long suppressed = 0;
    for (std::size_t i = first + 1; i < end; ++i) {
        const std::size_t at = lines[i].find(countLine);
        if (at != std::string::npos) {
            suppressed += std::stoull(lines[i].substr(at + countLine.size()));
            continue;  // a count names the line it counted
        }
        accepted += Has(lines[i], "ComServerManager: Client accepted") ? 1 : 0;
    }
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, Remote::PeerLog::kLinesPerKind);
    // Six lines a connection without the throttle.
    EXPECT_GE(suppressed, static_cast<unsigned long long>(5 * connections));
    std::string between;
    for (std::size_t i = first + 1; i < end; ++i) between += lines[i] + "\n";
    EXPECT_LE(end - first - 1, static_cast<std::size_t>(Remote::PeerLog::kLines + 40)) << between;
}


// The log lines of connections, each on a socket pair: clients gone before the greeting
// (their end no longer reads, so the greeting's write fails with "Broken pipe"), or clients
// that read the greeting and then leave. A client that leaves between frames is given a
// second to read what is still sent, so the connections run fifty at a time.
std::vector<std::string> LinesOfConnections(int connections, bool goneBeforeGreeting) {
    constexpr int kAtATime = 50;
    auto peerLog = std::make_shared<Remote::PeerLog>();
    TestSupport::LogCapture capture;
    for (int first = 0; first < connections; first += kAtATime) {
        const int count = std::min(kAtATime, connections - first);
        std::vector<std::unique_ptr<ComServer>> servers;
        std::vector<int> clients;
        for (int i = 0; i < count; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
                ADD_FAILURE() << "socketpair";
                break;
            }
            servers.push_back(std::make_unique<ComServer>(TestSupport::Unexpected(), nullptr, nullptr, fds[0]));
            clients.push_back(fds[1]);
            ComServer& server = *servers.back();
            server.SetPeerLog(peerLog);
            server.StartServer();
            EXPECT_TRUE(WaitFor([&] { return server.IsConnected(); })) << first + i;
            if (goneBeforeGreeting) ::shutdown(fds[1], SHUT_RD);
            server.SendToClient("INFO greeting");
            if (!goneBeforeGreeting) {
                char greeting[64];
                EXPECT_GT(::read(fds[1], greeting, sizeof greeting), 0) << first + i;
                ::shutdown(fds[1], SHUT_RDWR);
            }
        }
        for (std::size_t i = 0; i < servers.size(); ++i) {
            EXPECT_TRUE(WaitFor([&] { return servers[i]->IsFinished(); })) << first + static_cast<int>(i);
            servers[i]->StopServer();
            servers[i]->Join();
            ::close(clients[i]);
        }
        capture.Lines();  // drained before the log's ring turns over
    }
    peerLog->FlushAll();
    return capture.Lines();
}

// A thousand clients gone before their greeting: the write lines pass the connections'
// throttle like every other connection line. At most 25 say "Could not write", every failure
// is in the log or counted, and the thousand leave no more lines than a thousand that stay
// for the greeting.
TEST(HvpLogFloodConnections, AThousandClientsGoneBeforeTheirGreetingLeaveNoMoreLinesThanOnesThatStay) {
    const int connections = 1000;
    const std::vector<std::string> gone = LinesOfConnections(connections, true);

    int couldNotWrite = 0;
    int writeCounts = 0;
    int kinds = 0;
    unsigned long long counted = 0;
    std::string joined;
    const std::string countLine = "HVP-Server: connect and disconnect lines: ";
    for (const std::string& line : gone) {
        joined += line + "\n";
        const bool aboutWrite = Has(line, "Could not write to stream");
        couldNotWrite += aboutWrite ? 1 : 0;
        const std::size_t at = line.find(countLine);
        if (at == std::string::npos) continue;
        ++kinds;
        // Each count says what it counted.
        EXPECT_NE(line.find("similar lines suppressed (\""), std::string::npos) << line;
        if (aboutWrite) {
            --couldNotWrite;
            ++writeCounts;
            counted += std::stoull(line.substr(at + countLine.size()));
        }
    }
    EXPECT_GE(couldNotWrite, 1);
    EXPECT_LE(couldNotWrite + writeCounts, 25) << joined;
    // Every greeting failed, and every failure is either in the log or counted.
    EXPECT_EQ(static_cast<unsigned long long>(couldNotWrite) + counted, static_cast<unsigned long long>(connections));
    EXPECT_LE(gone.size(), static_cast<std::size_t>(Remote::PeerLog::kLines + kinds)) << joined;

    const std::vector<std::string> stayed = LinesOfConnections(connections, false);
    std::string stayedJoined;
    for (const std::string& line : stayed) stayedJoined += line + "\n";
    EXPECT_EQ(stayedJoined.find("Could not write"), std::string::npos) << stayedJoined;
    std::printf("lines of %d connections: %zu gone before the greeting, %zu staying for it\n", connections,
                gone.size(), stayed.size());
    EXPECT_LE(gone.size(), stayed.size()) << "gone before the greeting:\n" << joined << "stayed for it:\n"
                                          << stayedJoined;
}

}  // namespace
