// Credentials, secure connections and the trust store through the entry
// points: a mutually authenticated conversation, refusals of foreign or
// unfit peers, export and import, the trust store on disk.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "yorbat_tls.h"
#include "yqtest.h"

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

// ---- Refusals: the accepting side runs the entry point; the connecting
// side is the entry point or a foreign client, over a socket pair.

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

// Across hosts, through the broker's logins, in the two-host scenario; here the entry points
// themselves over a socket pair.
TEST_F(ScratchHome, PeersTalkThroughMutuallyAuthenticatedConnections) {
    const Pki &keys = pki();
    ASSERT_EQ(trust::add(keys.root), 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::string accepted;
    std::thread server([&] { accepted = converse(true, ends[0], keys.alpha); });
    const std::string connected = converse(false, ends[1], keys.beta);
    server.join();
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(accepted, "unixpwd|users@broker.example|Bea Tä|" + std::string(kRootIssuer) + " data ok ended");
    EXPECT_EQ(connected, "yq|CRW_Machines@broker.example|alpha|" + std::string(kRootIssuer) + " data ok");
}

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
