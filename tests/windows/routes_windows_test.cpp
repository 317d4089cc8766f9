// The routes file on Windows: absolute Windows paths in tls routes (a drive's, with either slash,
// or a share's), the default place under %ProgramData%, a unix route refused, the whole file
// malformed for Exec with a record that says why, and the paths Windows developers write (spaces,
// `#`, names outside the ANSI code page, files saved by Notepad and PowerShell) opened or refused
// with a record that names the real problem.
#include "routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asn_phy_cmd.h"
#include "frame.h"
#include "key_server_target.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

namespace fs = std::filesystem;
using rsaapi_wire::parseRoutes;
using rsaapi_wire::RoutesStatus;

const std::string kRoutePrefix = "3000.0 tls:127.0.0.1:4433 ";

TEST(RoutesOnWindows, TlsRoutesTakeAbsoluteWindowsPaths)
{
    const auto parse = parseRoutes(kRoutePrefix + "ca=C:\\keys\\ca.pem cert=d:/keys/app.pem "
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
        const auto parse =
            parseRoutes(kRoutePrefix + "ca=" + path + " cert=C:\\a\\app.pem key=C:\\a\\app.key\n");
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
    ASSERT_EQ(::_putenv_s(rsaapi_wire::kRoutesVariable, ""), 0);  // removes it
    ASSERT_EQ(::_putenv_s("ProgramData", "D:\\Machine Data"), 0);
    EXPECT_TRUE(rsaapi_wire::routesPath(path));
    EXPECT_EQ(path, "D:\\Machine Data\\rsaapi\\routes");
    ASSERT_EQ(::_putenv_s(rsaapi_wire::kRoutesVariable, "C:\\srv\\routes"), 0);
    EXPECT_TRUE(rsaapi_wire::routesPath(path));
    EXPECT_EQ(path, "C:\\srv\\routes");
}

TEST(RoutesOnWindows, ExecWithAUnixRouteSaysTheRoutesAreMalformedAndWhy)
{
    rsaapi_test::ScratchDir scratch;
    const std::string routes = scratch.file("routes");
    rsaapi_test::replaceFile(routes, "3000.0 unix:/run/rsaapi/keyd.sock\n");
    EXPECT_EQ(rsaapi_wire::findRoutes(routes, 3000, 0).status, RoutesStatus::malformed);
    ASSERT_EQ(::_putenv_s(rsaapi_wire::kRoutesVariable, routes.c_str()), 0);

    rsaapi_test::LogCapture log;
    asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    EXPECT_EQ(CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response, CProcID(3000, 0),
                               5, 0, 0),
              static_cast<unsigned long>(CAsnPhyCmd::kRoutesMalformed));
    bool named = false;
    for (const auto& record : log.records()) {
        named = named || record.text.find("Windows") != std::string::npos;
    }
    EXPECT_TRUE(named) << "no record says why the unix route is refused";
}

// One row of what Windows developers write: where the TLS files and the routes file lie (UTF-8
// names below the scratch folder), how the route names the files, how the file is encoded, and
// what Exec returns with what its record says.
struct WindowsRoutesCase {
    const char* name;
    std::string filesFolder;   // below the scratch folder, UTF-8
    std::string routesFolder;  // below the scratch folder, UTF-8; "" for the scratch folder
    bool quoted;               // the route's paths in double quotes
    enum { utf8, utf8WithBom, utf16le, routesIsAFolder } encoding;
    unsigned long result;    // Exec's: kCannotConnect when the files were opened and read
    const char* recordSays;  // part of the record, or nullptr
};

// A path of the scratch folder as Windows writes it, with backslashes.
std::string windowsPath(const std::string& path)
{
    std::string shown = path;
    for (char& c : shown) {
        c = c == '/' ? '\\' : c;
    }
    return shown;
}

TEST(RoutesOnWindows, PathsWindowsDevelopersWriteAreOpenedOrRefusedForTheRealReason)
{
    const char* tlsVariable = std::getenv("RSAAPI_TEST_TLS_DIR");
    ASSERT_NE(tlsVariable, nullptr) << "RSAAPI_TEST_TLS_DIR names no folder of certificates";
    const std::string tlsDir = tlsVariable;  // setting a variable may move the environment
    const std::vector<WindowsRoutesCase> cases = {
        {"a space, quoted", "Program Files/rsaapi", "", true, WindowsRoutesCase::utf8,
         CAsnPhyCmd::kCannotConnect, nullptr},
        {"a #", "certs#1", "", false, WindowsRoutesCase::utf8, CAsnPhyCmd::kCannotConnect, nullptr},
        {"a # and a space, quoted", "my certs #2", "", true, WindowsRoutesCase::utf8,
         CAsnPhyCmd::kCannotConnect, nullptr},
        {"a Latin name, UTF-8", "cl\xC3\xA9", "", false, WindowsRoutesCase::utf8,
         CAsnPhyCmd::kCannotConnect, nullptr},
        {"a Cyrillic name", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "", false, WindowsRoutesCase::utf8,
         CAsnPhyCmd::kCannotConnect, nullptr},
        {"RSAAPI_ROUTES in a Cyrillic folder", "tls", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", false,
         WindowsRoutesCase::utf8, CAsnPhyCmd::kCannotConnect, nullptr},
        {"a UTF-8 byte order mark", "tls", "", false, WindowsRoutesCase::utf8WithBom,
         CAsnPhyCmd::kCannotConnect, nullptr},
        {"UTF-16LE", "tls", "", false, WindowsRoutesCase::utf16le, CAsnPhyCmd::kRoutesMalformed,
         "UTF-16"},
        {"a folder as RSAAPI_ROUTES", "tls", "", false, WindowsRoutesCase::routesIsAFolder,
         CAsnPhyCmd::kRoutesUnreadable, "is not a regular file"},
    };
    for (const WindowsRoutesCase& c : cases) {
        SCOPED_TRACE(c.name);
        rsaapi_test::ScratchDir scratch;
        const fs::path files = fs::u8path(scratch.path() + "/" + c.filesFolder);
        fs::create_directories(files);
        fs::create_directories(fs::u8path(scratch.path() + "/" + c.routesFolder));
        std::string line = "3000.0 tls:127.0.0.1:1";
        for (const char* role : {"ca=ca.pem", "cert=client.pem", "key=client.key"}) {
            const std::string option(role);
            const std::string name = option.substr(option.find('=') + 1);
            fs::copy_file(fs::u8path(tlsDir + "\\" + name), files / name);
            const std::string path = windowsPath(scratch.path() + "/" + c.filesFolder + "/" + name);
            line += " " + option.substr(0, option.find('=') + 1) +
                    (c.quoted ? "\"" + path + "\"" : path);
        }
        line += " timeout=5\r\n";  // as Notepad ends a line
        std::string bytes = line;
        if (c.encoding == WindowsRoutesCase::utf8WithBom) {
            bytes = "\xEF\xBB\xBF" + line;
        } else if (c.encoding == WindowsRoutesCase::utf16le) {
            bytes = "\xFF\xFE";
            for (const char ch : line) {
                bytes += ch;
                bytes += '\0';
            }
        }
        const bool folder = c.encoding == WindowsRoutesCase::routesIsAFolder;
        const std::string routesUtf8 = windowsPath(
            scratch.path() + "/" + (c.routesFolder.empty() ? "" : c.routesFolder + "/") +
            (folder ? "routes.d" : "routes"));
        const fs::path routes = fs::u8path(routesUtf8);
        if (folder) {
            fs::create_directories(routes);
        } else {
            std::ofstream(routes, std::ios::binary) << bytes;
        }
        ASSERT_EQ(::_wputenv_s(L"RSAAPI_ROUTES", routes.wstring().c_str()), 0);

        rsaapi_test::LogCapture log;
        asn_security::AsnGetRsaKeyReq request;
        asn_security::AsnGetRsaKeyRsp response;
        EXPECT_EQ(CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response,
                                   CProcID(3000, 0), 5, 0, 0),
                  c.result);
        std::string records;
        for (const auto& record : log.records()) {
            records += record.text + "\n";
        }
        if (c.recordSays != nullptr) {
            EXPECT_NE(records.find(c.recordSays), std::string::npos) << records;
            EXPECT_NE(records.find(routesUtf8), std::string::npos)
                << "the record names the routes file as UTF-8: " << records;
        }
    }
    ::_putenv_s(rsaapi_wire::kRoutesVariable, "");
}

}  // namespace
