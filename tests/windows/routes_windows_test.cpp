// The routes file on Windows: absolute Windows paths in tls routes (a drive's, with either slash,
// or a share's), the default place under %ProgramData%, and a unix route refused, the whole file
// malformed for Exec with a record that says why.
#include "routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "asn_phy_cmd.h"
#include "frame.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using platform_command::parseRoutes;
using platform_command::RoutesStatus;

const std::string kRoutePrefix = "3000.0 tls:127.0.0.1:4433 ";

TEST(RoutesOnWindows, TlsRoutesTakeAbsoluteWindowsPaths)
{
    const auto parse = parseRoutes(kRoutePrefix +
                                   "ca=C:\\keys\\ca.pem cert=d:/keys/app.pem "
                                   "key=\\\\server\\share\\app.key\n");
    ASSERT_TRUE(parse.ok) << parse.reason;
    ASSERT_EQ(parse.routes.size(), 1u);
    EXPECT_EQ(parse.routes[0].caFile, "C:\\keys\\ca.pem");
    EXPECT_EQ(parse.routes[0].certFile, "d:/keys/app.pem");
    EXPECT_EQ(parse.routes[0].keyFile, "\\\\server\\share\\app.key");
}

TEST(RoutesOnWindows, PathsThatAreNotAbsoluteOnWindowsAreRefused)
{
    for (const char* path : {"/etc/rsaapi/ca.pem", "keys\\ca.pem", "C:ca.pem", "\\keys\\ca.pem",
                             "\\\\server", "\\\\server\\", "\\\\\\share\\ca.pem", "1:\\ca.pem"}) {
        const auto parse = parseRoutes(kRoutePrefix + "ca=" + path +
                                       " cert=C:\\a\\app.pem key=C:\\a\\app.key\n");
        EXPECT_FALSE(parse.ok) << path;
        ASSERT_NE(parse.reason, nullptr) << path;
        EXPECT_NE(std::string(parse.reason).find("absolute"), std::string::npos) << parse.reason;
    }
}

TEST(RoutesOnWindows, UnixRouteIsRefusedWithItsReason)
{
    const auto parse = parseRoutes("3000.0 unix:/run/rsaapi/keyd.sock\n");
    EXPECT_FALSE(parse.ok);
    ASSERT_NE(parse.reason, nullptr);
    EXPECT_NE(std::string(parse.reason).find("Windows"), std::string::npos) << parse.reason;
}

TEST(RoutesOnWindows, DefaultFileIsUnderProgramData)
{
    std::string path;
    ASSERT_EQ(::_putenv_s(platform_command::kRoutesVariable, ""), 0);  // removes it
    ASSERT_EQ(::_putenv_s("ProgramData", "D:\\Machine Data"), 0);
    EXPECT_TRUE(platform_command::routesPath(path));
    EXPECT_EQ(path, "D:\\Machine Data\\rsaapi\\routes");
    ASSERT_EQ(::_putenv_s(platform_command::kRoutesVariable, "C:\\srv\\routes"), 0);
    EXPECT_TRUE(platform_command::routesPath(path));
    EXPECT_EQ(path, "C:\\srv\\routes");
}

TEST(RoutesOnWindows, ExecWithAUnixRouteSaysTheRoutesAreMalformedAndWhy)
{
    rsaapi_test::ScratchDir scratch;
    const std::string routes = scratch.file("routes");
    rsaapi_test::replaceFile(routes, "3000.0 unix:/run/rsaapi/keyd.sock\n");
    EXPECT_EQ(platform_command::findRoutes(routes, 3000, 0).status, RoutesStatus::malformed);
    ASSERT_EQ(::_putenv_s(platform_command::kRoutesVariable, routes.c_str()), 0);

    rsaapi_test::LogCapture log;
    asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    EXPECT_EQ(CAsnPhyCmd::Exec(platform_command::kCommandGetRsaKey, request, response,
                               CProcID(3000, 0), 5, 0, 0),
              static_cast<unsigned long>(CAsnPhyCmd::kRoutesMalformed));
    bool named = false;
    for (const auto& record : log.records()) {
        named = named || record.text.find("Windows") != std::string::npos;
    }
    EXPECT_TRUE(named) << "no record says why the unix route is refused";
}

}  // namespace
