// Credentials, secure connections and the trust store through the entry
// points: two test hosts talking over a veth link, refusals on loopback
// against foreign peers, export and import, the trust store on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "yorbat_tls.h"
#include "yq_paths.h"
#include "yqtest.h"
#include "yqtest_netns.h"

namespace {

using namespace yorbat;

constexpr const char *kRootIssuer = "/O=YORBat@broker.example/OU=root@broker.example/CN=YORBat broker root";

std::string issued(const std::string &root_pem, x509::Principal who, long lifetime = 3600) {
    x509::Credential root;
    std::string pem;
    EXPECT_EQ(x509::Credential::parse(root_pem, root), 0);
    EXPECT_EQ(x509::issue(root, who, lifetime, pem), 0);
    return pem;
}

std::string certificate_of(const std::string &pem) { return pem.substr(0, pem.find("-----BEGIN PRIVATE KEY")); }

struct Pki {
    std::string root, other_root, alpha, beta, stranger, expired;
    Pki() {
        EXPECT_EQ(x509::make_root("broker.example", 3600, root), 0);
        EXPECT_EQ(x509::make_root("elsewhere.example", 3600, other_root), 0);
        alpha = issued(root, {"yq", "CRW_Machines@broker.example", "alpha"});
        beta = issued(root, {"unixpwd", "users@broker.example", "Bea Tä"});
        stranger = issued(other_root, {"yq", "CRW_Machines@elsewhere.example", "mallory"});
        expired = issued(root, {"yq", "CRW_Machines@broker.example", "old"}, -60);
    }
};
const Pki &pki() {
    static const Pki made;
    return made;
}

// "mechanism|domain|name|issuer" of a credential, or the failing result.
std::string who_is(const char *credential) {
    void *context = nullptr, *words = nullptr;
    if (yorbAtInit(0, &context) != 0)
        return "no context";
    std::string text;
    yorbat_word *info = nullptr;
    if (int result = yorbAtExtractInfo(context, credential, &info); result != 0) {
        text = "extract " + std::to_string(result);
    } else {
        auto **principal = static_cast<char **>(info[YORBAT_INFO_PRINCIPAL]);
        text = std::string(principal[0]) + "|" + principal[1] + "|" + principal[2] + "|" +
               static_cast<char *>(info[YORBAT_INFO_ISSUER]);
        words = info;
    }
    if (words)
        yorbAtFree(words);
    yorbAtTerminate(context);
    return text;
}

int tcp_listener(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &where.sin_addr);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    timeval bound{30, 0};  // accept() gives up should the peer never come
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// Connects, trying again until the peer listens (bounded: 20 s).
int tcp_connect(const char *address, int port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &where.sin_addr);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Moves exactly `size` bytes through an entry point; false when it stops short.
template <typename Move, typename Buffer>
bool move_all(Move move, void *handle, Buffer *buffer, int size) {
    for (int done = 0, got; done < size; done += got)
        if ((got = move(handle, buffer + done, size - done)) <= 0)
            return false;
    return true;
}

std::string pattern(int size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    return bytes;
}

// One side of a secure conversation: 6 KiB each way, the far side echoing
// the bytes reversed. Reports the result, the peer and whether the data
// and the socket's flags came through unchanged.
std::string converse(bool accepting, int fd, const std::string &credential) {
    const int size = 6 * 1024;
    int flags_before = fcntl(fd, F_GETFL);
    void *handle = nullptr;
    char *peer = nullptr;
    int result = (accepting ? yorbAtSecConnAccept : yorbAtSecConnConnect)(fd, credential.c_str(), nullptr,
                                                                          &handle, &peer);
    if (result != 0)
        return "result " + std::to_string(result);
    std::string mine = pattern(size), theirs(static_cast<size_t>(size), '\0');
    bool flowed;
    if (accepting) {
        flowed = move_all(yorbAtSecConnRead, handle, theirs.data(), size);
        std::string reversed(theirs.rbegin(), theirs.rend());
        flowed = flowed && move_all(yorbAtSecConnWrite, handle, reversed.data(), size) && theirs == mine;
    } else {
        flowed = move_all(yorbAtSecConnWrite, handle, mine.data(), size) &&
                 move_all(yorbAtSecConnRead, handle, theirs.data(), size) &&
                 theirs == std::string(mine.rbegin(), mine.rend());
    }
    std::string text = who_is(peer) + (flowed ? " data ok" : " data lost") +
                       (fcntl(fd, F_GETFL) == flags_before ? "" : " flags changed");
    yorbAtFree(peer);
    char end = 0;
    // The connecting side ends the session; the accepting side sees it end in order.
    if (accepting)
        text += yorbAtSecConnRead(handle, &end, 1) == 0 ? " ended" : " not ended";
    text += yorbAtSecConnClose(&handle) == 0 && !handle ? "" : " close failed";
    return text;
}

TEST(YorbatTls, TwoHostsTalkThroughMutuallyAuthenticatedConnections) {
    if (std::string why = yqtest::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(yqtest::isolate_network());
    const Pki &keys = pki();
    auto host_body = [&keys](bool accepting) {
        return [&keys, accepting] {
            set_home(YQ_PATH_YORBAT_HOME);  // the host's own install tree
            if (int added = trust::add(keys.root); added != 0)
                return "trust " + std::to_string(added);
            if (accepting) {
                int listener = tcp_listener("192.0.2.1", 2821);
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                return converse(true, fd, keys.alpha);
            }
            return converse(false, tcp_connect("192.0.2.1", 2821), keys.beta);
        };
    };
    yqtest::TestHost alpha("alpha", host_body(true), true), beta("beta", host_body(false), true);
    ASSERT_TRUE(alpha.started() && beta.started()) << alpha.error() << beta.error();
    ASSERT_TRUE(yqtest::link(alpha, "a0", beta, "b0"));
    ASSERT_TRUE(alpha.sh("ip link set lo up && ip addr add 192.0.2.1/24 dev a0 && ip link set a0 up"));
    ASSERT_TRUE(beta.sh("ip link set lo up && ip addr add 192.0.2.2/24 dev b0 && ip link set b0 up"));

    std::string accepted;
    std::thread server([&] { accepted = alpha.finish(); });
    std::string connected = beta.finish();
    server.join();
    EXPECT_EQ(accepted, "unixpwd|users@broker.example|Bea Tä|" + std::string(kRootIssuer) + " data ok ended");
    EXPECT_EQ(connected, "yq|CRW_Machines@broker.example|alpha|" + std::string(kRootIssuer) + " data ok");
}

// ---- Refusals: the accepting side runs the entry point; the connecting
// side is the entry point or a foreign client (over a socket pair: this
// process may sit in a network namespace without loopback).

enum class Client { library, plain_tls, garbage };

// A TLS client without certificate: "refused" unless it can read a byte.
std::string plain_tls_client(int fd) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    char byte;
    bool through = SSL_connect(ssl) == 1 && SSL_read(ssl, &byte, 1) == 1;
    SSL_free(ssl);
    SSL_CTX_free(context);
    return through ? "accepted" : "refused";
}

// Sends a web request instead of a handshake: "closed" once the server hangs up.
std::string garbage_client(int fd) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[256];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return "closed";
}

std::string run_client(Client kind, int fd, const std::string &credential) {
    timeval bound{20, 0};  // a safety net only: every side below ends on its own
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    switch (kind) {
    case Client::plain_tls:
        return plain_tls_client(fd);
    case Client::garbage:
        return garbage_client(fd);
    case Client::library:
        break;
    }
    void *handle = nullptr;
    char *peer = nullptr;
    int result = yorbAtSecConnConnect(fd, credential.c_str(), nullptr, &handle, &peer);
    if (result == 0) {
        yorbAtFree(peer);
        yorbAtSecConnClose(&handle);
    }
    return std::to_string(result);
}

class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override {
        set_home(yqtest::scratch_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("YORBAT_IO_TIMEOUT_MS", "10000", 1);
    }
};

TEST_F(ScratchHome, ForeignOrUnfitPeersAreRefusedOnBothSides) {
    const Pki &keys = pki();
    ASSERT_EQ(trust::add(keys.root), 0);
    const std::string without_key = certificate_of(keys.alpha);
    const struct {
        const char *what;
        const std::string &server_credential;
        Client client;
        const std::string &client_credential;
        int server_result;
        const char *client_outcome;
    } cases[] = {
        {"client from another CA", keys.alpha, Client::library, keys.stranger, 0x6007, "24583"},
        {"client expired", keys.alpha, Client::library, keys.expired, 0x6007, "24583"},
        {"server from another CA", keys.stranger, Client::library, keys.beta, 0x6007, "24583"},
        {"client without certificate", keys.alpha, Client::plain_tls, keys.beta, 0x6007, "refused"},
        {"client speaking no TLS", keys.alpha, Client::garbage, keys.beta, -1, "closed"},
        {"server credential without key", without_key, Client::library, keys.beta, 0x7001, "-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        int fd = ends[0];
        std::string outcome;
        std::thread client([&] {
            outcome = run_client(c.client, ends[1], c.client_credential);
            close(ends[1]);
        });
        void *handle = nullptr;
        char *peer = nullptr;
        EXPECT_EQ(yorbAtSecConnAccept(fd, c.server_credential.c_str(), nullptr, &handle, &peer), c.server_result);
        EXPECT_EQ(handle, nullptr);
        close(fd);
        client.join();
        EXPECT_EQ(outcome, c.client_outcome);
    }
}

TEST_F(ScratchHome, ExportAndImportKeepTheCredentialAndRefuseWhatIsNotOne) {
    const Pki &keys = pki();
    const std::string certificate = certificate_of(keys.alpha);
    const std::string foreign_key = keys.beta.substr(keys.beta.find("-----BEGIN PRIVATE KEY"));
    const struct {
        const char *what;
        std::string bytes;
        int imported, exported;
    } cases[] = {
        {"a credential", keys.alpha, 0, 0},
        {"an expired credential", keys.expired, 0, 0},
        {"cut in the key", keys.alpha.substr(0, keys.alpha.size() - 40), 0x600f, 0x600f},
        {"cut in the certificate", keys.alpha.substr(0, 300), 0x600f, 0x600f},
        {"a certificate without key", certificate, 0x6010, 0x6010},
        {"the key of another credential", certificate + foreign_key, 0x600f, 0x600f},
        {"nothing", "", 0x600f, 0x600f},
        {"garbage", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", 0x600f, 0x600f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char *exported = nullptr, *imported = nullptr;
        int count = 0;
        EXPECT_EQ(yorbAtExportCredential(c.bytes.c_str(), &exported, &count), c.exported);
        // Exactly `count` bytes, not terminated: the buffer ends where the text does.
        std::vector<char> unterminated(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(yorbAtImportCredential(unterminated.data(), static_cast<int>(unterminated.size()), &imported),
                  c.imported);
        if (c.imported == 0 && exported && imported) {
            EXPECT_EQ(std::string(exported, static_cast<size_t>(count)), imported);
            EXPECT_EQ(certificate_of(imported), certificate_of(c.bytes));
            EXPECT_EQ(store::snapshot().back(), imported);
        }
        for (char *object : {exported, imported}) {
            if (object) {
                EXPECT_EQ(yorbAtFree(object), 0);
            }
        }
    }
}

TEST_F(ScratchHome, TrustStoreKeepsOneCopyOfARootAndRemovesItOnRequest) {
    const Pki &keys = pki();
    void *context = nullptr;
    ASSERT_EQ(yorbAtInit(0, &context), 0);
    auto roots = [context] {
        char **list = nullptr;
        int count = -1;
        std::string text = std::to_string(yorbAtGetTrustedRootCredentials(context, &list, &count));
        for (int i = 0; list && i < count; ++i) {
            std::string principal = who_is(list[i]);
            text += " " + principal.substr(0, principal.find("|YORBat broker root"));
        }
        if (list)
            yorbAtFree(list);
        return text + " files " + std::to_string(std::distance(
                                      std::filesystem::directory_iterator(trust_dir()), {}));
    };
    EXPECT_EQ(trust::add(keys.root), 0);
    EXPECT_EQ(trust::add(keys.root), 0);
    EXPECT_EQ(trust::add(keys.other_root), 0);
    EXPECT_EQ(trust::add(keys.alpha), YORBAT_ROOT_REJECTED);
    EXPECT_EQ(roots(), "0 root@broker.example|YORBat@broker.example root@elsewhere.example|YORBat@elsewhere.example files 2");
    EXPECT_EQ(yorbAtRemoveTrust(context, certificate_of(keys.root).c_str()), 0);
    EXPECT_EQ(yorbAtRemoveTrust(context, keys.root.c_str()), YORBAT_NOT_FOUND);
    EXPECT_EQ(roots(), "0 root@elsewhere.example|YORBat@elsewhere.example files 1");
    EXPECT_EQ(yorbAtRemoveTrust(context, keys.other_root.c_str()), 0);
    EXPECT_EQ(roots(), "0 files 0");
    EXPECT_EQ(yorbAtRemoveTrust(nullptr, keys.root.c_str()), YORBAT_NOT_INITIALIZED);
    yorbAtTerminate(context);
}

}  // namespace
