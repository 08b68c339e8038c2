// One fuzz input for the receiver's answers: the input is the whole HTTP answer (status line, headers,
// body) that a loopback server sends back to one POST of the upload plug-in's transport; what the
// transport makes of it (status, Retry-After, the store's exception code, the body's head) goes through the
// sender's reading of it (the wait Retry-After asks for, whether the content was refused).
//
// What must hold: an answer read has a Retry-After of at most 64 bytes and a body head of at most
// kBodyHeadBytes; the wait asked for is none (-1) or 0 to an hour; the POST always ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_program.h"
#include "sender.h"
#include "transport.h"

namespace {

// Answers each connection's request (its headers and Content-Length bytes) with the current answer, then
// closes it.
class Server {
  public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
        thread_.detach();
    }
    unsigned port() const { return port_; }
    void set_answer(std::string a) {
        std::lock_guard<std::mutex> lock(mu_);
        answer_ = std::move(a);
    }

  private:
    void serve() {
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            timeval tv{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string req;
            char buf[4096];
            size_t need = std::string::npos;
            while (need == std::string::npos || req.size() < need) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                const size_t end = req.find("\r\n\r\n");
                if (need == std::string::npos && end != std::string::npos) {
                    const size_t cl = req.find("Content-Length: ");
                    need =
                        end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
                }
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mu_);
                answer = answer_;
            }
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            shutdown(c, SHUT_WR);
            while (recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }
    }

    int fd_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::string answer_;
};

struct Fixture {
    Server server;
    upload::Settings settings;
    Fixture() {
        settings.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        std::string why;
        if (!upload::parse_url(settings.url, &settings.parts, &why)) abort();
        settings.connect_timeout_seconds = 2;
        settings.timeout_seconds = 2;
        settings.low_speed_limit = 1;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    Fixture &f = fixture();
    f.server.set_answer(std::string(reinterpret_cast<const char *>(data), size));
    // A transport of its own for each input, so that each answer is read alone. (One kept across answers,
    // as the sender keeps it, makes libcurl 7.88 read freed memory when an answer's first header line is a
    // folded one: its pointer to the previous transfer's last header outlives that transfer.)
    std::string why;
    const std::unique_ptr<upload::Transport> transport = upload::make_transport(f.settings, nullptr, &why);
    if (transport == nullptr) return "no transport: " + why;
    const std::string body = "{\"seq_id\":\"1\"}\n";
    const upload::PostResult r = transport->post(body);
    if (r.kind != upload::PostResult::Kind::kAnswered) return "";
    if (r.retry_after.size() > 64) return "a Retry-After kept longer than 64 bytes";
    if (r.body_head.size() > upload::kBodyHeadBytes) return "a body head longer than its limit";
    for (int64_t now : {int64_t{0}, int64_t{1767225600000}, int64_t{4102444800000}}) {
        const int64_t wait = upload::Sender::retry_after_ms(r.retry_after, now);
        if (wait < -1 || wait > upload::kRetryAfterMaxMs)
            return "Retry-After '" + r.retry_after + "' asks for " + std::to_string(wait) + " ms";
    }
    upload::Sender::content_refused(r);
    return "";
}
