#include "mivra/network/Uri.h"

#include <gtest/gtest.h>

namespace Mivra::Test {
namespace {

using Network::Uri;

TEST(UriTest, TakesTextApart) {
    const struct {
        const char *text, *scheme, *userInfo, *host;
        int port;
        const char *path, *query;
    } table[] = {
        {"HTTP://user:p%40ss@Example.com:8080/a/b%20c?x=1&y=/?#top", "http", "user:p%40ss", "Example.com",
         8080, "/a/b%20c", "x=1&y=/?"},
        {"rtsp://[fe80::1%25eth0]:554/live", "rtsp", "", "fe80::1%25eth0", 554, "/live", ""},
        {"http://[::1]", "http", "", "::1", 0, "", ""},
        {"http://[::1", "http", "", "[", 0, "", ""},  // damaged, but no fault
        {"http://host?q", "http", "", "host", 0, "", "q"},
        {"http://host#f?no", "http", "", "host", 0, "", ""},
        {"http://a@b@host/", "http", "a@b", "host", 0, "/", ""},
        {"http://host:/", "http", "", "host", 0, "/", ""},
        {"http://host:65536/", "http", "", "host", 0, "/", ""},
        {"http://host:-1/", "http", "", "host", 0, "/", ""},
        {"http://host:80x/", "http", "", "host", 0, "/", ""},
        {"http://host:99999999999999999999/", "http", "", "host", 0, "/", ""},
        {"udp://239.1.2.3:1234", "udp", "", "239.1.2.3", 1234, "", ""},
        {"file:///tmp/a b.mp4", "file", "", "", 0, "/tmp/a b.mp4", ""},
        {"x-y+1.z://h", "x-y+1.z", "", "h", 0, "", ""},
        // Plain paths survive whole.
        {"", "", "", "", 0, "", ""},
        {"-", "", "", "", 0, "-", ""},
        {"/tmp/what? #1 50%.mp4", "", "", "", 0, "/tmp/what? #1 50%.mp4", ""},
        {"movie:part1.mp4", "", "", "", 0, "movie:part1.mp4", ""},
        {"C:\\films\\a.mp4", "", "", "", 0, "C:\\films\\a.mp4", ""},
        {"dir with/://odd", "", "", "", 0, "dir with/://odd", ""},
        {"://h", "", "", "", 0, "://h", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const Uri uri{std::string(row.text)};
        EXPECT_EQ(uri.ToString(), row.text);
        EXPECT_EQ(uri.Scheme(), row.scheme);
        EXPECT_EQ(uri.UserInfo(), row.userInfo);
        EXPECT_EQ(uri.Host(), row.host);
        EXPECT_EQ(uri.Port(), row.port);
        EXPECT_EQ(uri.Path(), row.path);
        EXPECT_EQ(uri.Query(), row.query);
    }
    EXPECT_EQ(Uri(), Uri(""));
}

}  // namespace
}  // namespace Mivra::Test
