// Downloads and uploads through the real listener over TLS, with HTTP/1.1 and HTTP/2: the file
// answer is streamed from the blob and the upload copied into one as it arrives.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "node/internal/api/disposition.h"
#include "node/internal/api/file_response.h"
#include "node/internal/api/file_serving.h"
#include "node/internal/httpd/router.h"
#include "node/internal/api/upload.h"
#include "node/tests/httpd/test_support.h"

namespace quilban::node::api {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using httpd::Handler;
using httpd::Request;
using httpd::Response;
using httpd::Router;
using httpd::Settings;
using testing::Call;
using testing::Reply;

constexpr std::int64_t kMaxUpload = 1048576;

struct Fixture {
    testing::TempDir dir;
    testing::CertPair cert = testing::makeCertificate(dir);
    std::string files = dir.file("files");
    std::string blob;
    std::shared_ptr<Router> router = std::make_shared<Router>();

    Fixture() {
        fs::create_directory(files);
        for (int i = 0; i < 300000; ++i) blob.push_back(static_cast<char>('a' + (i * 7) % 26));
        testing::writeFile(files + "/f.blob", blob);
        router->handle("GET /files/{name}", [this](Request& req) -> awaitable<Response> {
            Response r;
            r.headers.set("Content-Type", "application/pdf");
            r.headers.set("Content-Disposition", contentDisposition("inline", "отчёт.pdf"));
            r.headers.set("Cache-Control", "private, max-age=31536000, immutable");
            co_return serveFile(req, std::move(r), files + "/" + std::string(req.pathValue("name")));
        });
        router->handle("POST /upload/{name}", [this](Request& req) -> awaitable<Response> {
            const std::string name(req.pathValue("name"));
            Upload up = co_await receiveUpload(req, files, name, kMaxUpload);
            if (up.blob) up.blob->keep();
            co_return Response::text(200, std::to_string(static_cast<int>(up.status)) + " " + std::to_string(up.size));
        });
    }

    Settings settings() const {
        Settings s;
        s.listen = "127.0.0.1:0";
        s.tlsCertFile = cert.cert;
        s.tlsKeyFile = cert.key;
        s.errorLog = [](std::string_view) {};
        return s;
    }
};

class FilesOverTls : public ::testing::TestWithParam<bool> {
protected:
    Call call(std::string method, std::string path, std::vector<std::string> headers = {}) {
        Call c;
        c.method = std::move(method);
        c.url = "https://127.0.0.1:" + std::to_string(srv.port()) + path;
        c.caFile = fx.cert.cert;
        c.http2 = GetParam();
        c.headers = std::move(headers);
        return c;
    }
    Fixture fx;
    testing::ServerThread srv{fx.settings(), routerHandler()};

private:
    Handler routerHandler() { return fx.router->handler(); }
};

TEST_P(FilesOverTls, Downloads) {
    Reply whole = testing::fetch(call("GET", "/files/f.blob"));
    ASSERT_EQ(whole.status, 200) << whole.error;
    EXPECT_EQ(whole.httpVersion, GetParam() ? 20 : 11);
    EXPECT_EQ(whole.body, fx.blob);
    EXPECT_EQ(whole.header("content-length"), std::to_string(fx.blob.size()));
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("content-type"), "application/pdf");
    EXPECT_EQ(whole.header("cache-control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(whole.header("content-disposition"), "inline; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf");
    EXPECT_EQ(whole.count("etag"), 0u);
    const std::string lastModified = whole.header("last-modified");
    ASSERT_TRUE(parseHTTPDate(lastModified)) << lastModified;

    Reply first = testing::fetch(call("GET", "/files/f.blob", {"Range: bytes=0-99"}));
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, fx.blob.substr(0, 100));
    EXPECT_EQ(first.header("content-range"), "bytes 0-99/300000");

    Reply two = testing::fetch(call("GET", "/files/f.blob", {"Range: bytes=0-9,299990-"}));
    EXPECT_EQ(two.status, 206);
    std::string ct = two.header("content-type");
    ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
    std::string b = ct.substr(ct.find('=') + 1);
    EXPECT_EQ(two.body, "--" + b + "\r\nContent-Range: bytes 0-9/300000\r\nContent-Type: application/pdf\r\n\r\n" +
                            fx.blob.substr(0, 10) + "\r\n--" + b +
                            "\r\nContent-Range: bytes 299990-299999/300000\r\nContent-Type: application/pdf\r\n\r\n" +
                            fx.blob.substr(299990) + "\r\n--" + b + "--\r\n");
    EXPECT_EQ(two.header("content-length"), std::to_string(two.body.size()));

    Reply past = testing::fetch(call("GET", "/files/f.blob", {"Range: bytes=300000-"}));
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("content-range"), "bytes */300000");
    EXPECT_EQ(past.count("cache-control"), 0u);

    Reply same = testing::fetch(call("GET", "/files/f.blob", {"If-Modified-Since: " + lastModified}));
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("last-modified"), lastModified);

    Reply older = testing::fetch(call("GET", "/files/f.blob", {"If-Unmodified-Since: Thu, 01 Jan 1998 00:00:00 GMT"}));
    EXPECT_EQ(older.status, 412);

    Reply head = testing::fetch(call("HEAD", "/files/f.blob", {"Range: bytes=100-199"}));
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "100");
    EXPECT_EQ(head.body, "");

    Reply missing = testing::fetch(call("GET", "/files/none.blob"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.count("cache-control"), 0u);
}

std::string multipartBody(const std::string& content) {
    return "--FORMB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           content + "\r\n--FORMB--\r\n";
}

TEST_P(FilesOverTls, UploadsAtTheLimit) {
    std::string exact(kMaxUpload, 'q');
    exact[12345] = 'Z';
    Call c = call("POST", "/upload/a.blob", {"Content-Type: multipart/form-data; boundary=FORMB"});
    c.body = multipartBody(exact);
    Reply r = testing::fetch(c);
    EXPECT_EQ(r.body, "0 " + std::to_string(kMaxUpload));
    EXPECT_EQ(testing::read_file(fx.files + "/a.blob"), exact);

    c.url = c.url.substr(0, c.url.rfind('/')) + "/b.blob";
    c.body = multipartBody(exact + "!");
    r = testing::fetch(c);
    EXPECT_EQ(r.body, "4 " + std::to_string(kMaxUpload + 1));
    EXPECT_FALSE(fs::exists(fx.files + "/b.blob"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, FilesOverTls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http2" : "http1"; });

}  // namespace
}  // namespace quilban::node::api
