// gcs-standin on a free loopback port with its state under a fresh temporary directory and a
// service-account key made here; it can be killed and started again on the same state.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "shims/http/client.h"
#include "tempdir.h"

namespace vfs::google::test {

inline std::string pem(EVP_PKEY* key, bool isPrivate) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (isPrivate)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

class Standin {
public:
    Standin() : key_(EVP_RSA_gen(2048)), other_(EVP_RSA_gen(2048)) {
        std::ofstream(dir.path() / "public.pem") << pem(key_, false);
        start();
    }
    ~Standin() {
        kill();
        EVP_PKEY_free(key_);
        EVP_PKEY_free(other_);
    }
    Standin(Standin const&) = delete;
    Standin& operator=(Standin const&) = delete;

    // Runs the stand-in on the state the last one left; the port (and so the key's token URI)
    // is a new one.
    void start() {
        if (pid_ > 0) return;
        std::string const portFile = (dir.path() / "port").string();
        std::string const state = (dir.path() / "state").string();
        std::string const publicKey = (dir.path() / "public.pem").string();
        std::filesystem::remove(portFile);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(ZORV_GCS_STANDIN, ZORV_GCS_STANDIN, "--dir", state.c_str(), "--port-file", portFile.c_str(),
                    "--public-key", publicKey.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        port_ = 0;
        // The port file is written whole by rename, so a file that exists holds the number.
        for (int i = 0; i < 1000 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(portFile) >> port_;
        if (port_ <= 0) {
            kill();
            throw std::runtime_error("gcs-standin did not start");
        }
        keyJson = keyFor(key_);
        wrongKeyJson = keyFor(other_);
    }

    // SIGKILL, as a crash of the service: nothing is flushed or answered.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The control call: fail the next `count` calls with `status`, or hold every call.
    void control(nlohmann::json const& body) const {
        shims::http::Client http;
        std::string text = body.dump();
        auto r = http.send({"POST", endpoint() + "/control", {}, text, {}});
        if (r.status != 200) throw std::runtime_error("control call failed");
    }

    int tokenRequests() const {
        std::ifstream in(dir.path() / "state/tokens.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    size_t openUploads() const {
        auto u = dir.path() / "state/u";
        if (!std::filesystem::exists(u)) return 0;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(u), {}));
    }

    zorv::test::TempDir dir;
    std::string keyJson;
    std::string wrongKeyJson;

private:
    std::string keyFor(EVP_PKEY* key) const {
        return nlohmann::json{{"type", "service_account"},
                              {"client_email", "tester@project.iam.gserviceaccount.com"},
                              {"private_key_id", "k1"},
                              {"private_key", pem(key, true)},
                              {"token_uri", endpoint() + "/token"}}
            .dump();
    }
    EVP_PKEY* key_ = nullptr;
    EVP_PKEY* other_ = nullptr;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vfs::google::test
