// amqps against a TLS listener of a private node: the peer's certificate must name the URL's
// host, as an IP address or as a DNS name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "amqp_test_support.hpp"
#include "rabbitmq.hpp"

namespace {

using namespace amqp_test;
using quillmere_common::rabbitmq::RabbitMQPool;
using quillmere_common::rabbitmq::RabbitMQPoolConfig;

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
  public:
    // Keeps the earlier value only when the variable is set, so the destructor can tell "restore"
    // from "remove"; setenv with overwrite 1 replaces any current value.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // Objects are destroyed in reverse order, so nested ScopedEnvs restore step by step and no TLS
    // or trust setting carries over into later tests in the process.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name's storage must outlive the object; every caller here
    // passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

std::string with_host(const std::string& url, const std::string& host) {
    const auto at = url.find('@');
    const auto colon = url.find(':', at);
    return url.substr(0, at + 1) + host + url.substr(colon);
}

TEST(BrokerTls, CertificateMustNameTheAddressOrTheHost) {
    AMQP_TEST_REQUIRE_BROKER(shared_url);
    // The directory name carries the process id, so concurrent test processes don't share
    // certificate files.
    const std::string certs = fmt::format("/tmp/tallyglass-amqp-tls-{}", ::getpid());
    auto [made, made_out] = shell(
        fmt::format("bash {}/tests/certs/make-certs.sh {} 2>&1", TALLYGLASS_SOURCE_DIR, certs));
    ASSERT_EQ(made, 0) << made_out;
    // Declared outside the block so the node outlives the ScopedEnvs; its destructor stops the
    // node on every exit from the test, including skips and failed ASSERTs.
    PrivateBroker broker;
    {
        // The start command runs in a child shell that inherits this environment. The variables
        // only need to exist for the start, and the block ends right after it.
        ScopedEnv cert("TALLYGLASS_BROKER_TLS_CERT", certs + "/server.pem");
        ScopedEnv key("TALLYGLASS_BROKER_TLS_KEY", certs + "/server-key.pem");
        ScopedEnv ca("TALLYGLASS_BROKER_TLS_CA", certs + "/ca.pem");
        // GTEST_SKIP returns from the test, so the certificate directory is removed first.
        if (!broker.start()) {
            std::filesystem::remove_all(certs);
            GTEST_SKIP() << "could not start a private broker here: " << broker.start_output();
        }
    }
    const std::string amqps = broker.value("TALLYGLASS_AMQPS_URL");
    ASSERT_FALSE(amqps.empty());
    // Set for the rest of the test, so each pool created in the loop checks the peer against the
    // test CA.
    ScopedEnv trust("SSL_CERT_FILE", certs + "/ca.pem");  // the test CA only
    LogCapture log;
    Loop loop;

    // The certificate for IP:127.0.0.1, IP:::1 and DNS:localhost, then one for another name.
    struct Case {
        std::string certificate;
        std::string host;
        std::string refusal;  // empty: the connection is made
    };
    // The two "server" cases come first, so with `installed` starting at "server" the files are
    // swapped once, before the third case. The refusal text differs by host kind: a literal IP is
    // checked as an IP address and "localhost" as a hostname.
    const std::vector<Case> cases = {
        {"server", "127.0.0.1", ""},
        {"server", "localhost", ""},
        {"wrong-host", "127.0.0.1", "IP address mismatch"},
        {"wrong-host", "localhost", "hostname mismatch"},
    };
    std::string installed = "server";
    for (const auto& c : cases) {
        if (c.certificate != installed) {
            // These are the certificate and key files the node's TLS listener serves from its
            // directory. Overwriting them, then clearing the PEM cache, changes what the next
            // handshake presents without a restart.
            const std::string dir = broker.value("TALLYGLASS_BROKER_DIR") + "/tls/";
            std::filesystem::copy_file(certs + "/" + c.certificate + ".pem", dir + "cert.pem",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(certs + "/" + c.certificate + "-key.pem", dir + "key.pem",
                                       std::filesystem::copy_options::overwrite_existing);
            // New connections read the files again.
            ASSERT_EQ(ctl("eval 'ssl:clear_pem_cache().'", broker.name()).first, 0);
            installed = c.certificate;
        }
        const std::string url = with_host(amqps, c.host);
        // The lambda captures by reference; run() blocks until the coroutine ends, so `c` and
        // `url` stay valid.
        loop.run([&]() -> asio::awaitable<void> {
            RabbitMQPoolConfig config{url, 1};
            auto pool = co_await RabbitMQPool::create(std::move(config));
            if (c.refusal.empty()) {
                CO_ASSERT(pool.has_value());
                // A successful create alone doesn't show the TLS connection can be used, so a
                // channel is also requested.
                auto ch = co_await (*pool)->get_healthy_channel();
                EXPECT_TRUE(ch.has_value()) << url;
            } else {
                CO_ASSERT(!pool.has_value());
                const std::string message = pool.error().message();
                // rfind at 0 returning 0 is a prefix test: the message must start with the
                // connect-failure text.
                EXPECT_EQ(message.rfind("RabbitMQ error: Failed to connect: ", 0), 0u) << message;
                EXPECT_NE(message.find(c.refusal), std::string::npos) << url << ": " << message;
            }
        }());
    }
    std::filesystem::remove_all(certs);
}

}  // namespace
