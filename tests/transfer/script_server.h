// A scripted FTP server on loopback, for what the simulated device cannot
// do: deliver a reply or a data connection's bytes in pieces cut exactly
// where a test says. The client runs in the same process, so the server
// sees its socket: before each next piece it waits until the client has
// received and read every byte sent so far (its receive queue is empty),
// so each piece reaches the client's read() alone, whatever the load.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Bytes, and the offsets where they are cut: after each cut the server
// waits for the client to read everything so far, then pauseMs more.
struct Delivery {
    std::string bytes;
    std::vector<std::size_t> cuts;
    int pauseMs = 0;
};

// One conversation.
struct Script {
    Delivery greeting{"220 ready\r\n", {}, 0};
    // Replies by command verb; a verb not listed gets kDefaultReplies, or
    // "502 Not here". A PASV reply that starts with '2' is made by the
    // server with its data port: its first line is replaced, the rest of
    // the text follows.
    std::map<std::string, Delivery> replies;
    // NLST and RETR answered with a 1xx: the data connection's bytes, then
    // the final reply. resetData ends the data connection with a reset
    // instead of a close.
    Delivery data;
    bool resetData = false;
    Delivery finalReply{"226 Transfer complete\r\n", {}, 0};
};

// USER 331, PASS 230, CWD 250, TYPE 200, PASV (made), NLST/RETR 150, DELE 250.
extern const std::map<std::string, std::string> kDefaultReplies;

class ScriptServer {
public:
    explicit ScriptServer(Script script);
    // Connection i plays scripts[i]; later ones play the last script.
    explicit ScriptServer(std::vector<Script> scripts);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // Command lines received so far, PASS lines as "PASS ****".
    std::vector<std::string> commands() const;
    // Connections taken so far.
    int sessions() const { return sessions_.load(); }

private:
    void serve();
    void session(int control, const Script& script);
    bool deliver(int fd, const Delivery& delivery);
    bool transfer(int control, int passive, const Script& script);

    std::vector<Script> scripts_;
    int port_ = 0;  // before listener_: set while listener_ is made
    int listener_ = -1;
    int stop_ = -1;  // eventfd: the destructor's stop
    std::atomic<int> sessions_{0};
    std::map<int, std::uint64_t> sent_;  // bytes sent on each open connection (server thread)
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

// Every cut of `bytes` into two pieces: one Delivery per cut 1 .. size-1.
std::vector<Delivery> everySplit(const std::string& bytes);

}  // namespace testsupport
