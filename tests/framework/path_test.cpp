#include "framework/sys/path.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char kKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

void path_Put(HKEY hive, const char* key, const char* name, const std::string& text) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(hive, key, 0, nullptr, 0, KEY_ALL_ACCESS, os_SharedSecurity(), &k,
                              nullptr), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, REG_SZ, text.data(), static_cast<uint32_t>(text.size())),
            0u);
  os_RegCloseKey(k);
}
std::string path_Sz(const std::string& s) { return std::string(s.c_str(), s.size() + 1); }

std::string path_Str(const char* s) { return s ? s : "<null>"; }

bool path_IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_Host() {
  char n[OS_COMPUTER_NAME_MAX + 1];
  EXPECT_EQ(os_ComputerName(n), 0);
  return n;
}

std::string path_Swap(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// --- Path keys ---------------------------------------------------------------------------------

TEST(PathKeys, DefaultsAndAliases) {
  unsetenv("KSV_SAVED_VALUES");
  setenv("KSV_BIN", "/site/bin", 1);
  setenv("ksv_logged_data", "/logged", 1);  // found without regard to case
  const char* bin = getenv("KSV_BIN");
  EXPECT_EQ(path_Lookup("KT5_BIN"), bin);  // the environment's own string
  EXPECT_EQ(path_Lookup("kt5_bin"), bin);
  struct Case { const char* key; const char* want; };
  const Case cases[] = {
      {"KSV_SAVED_VALUES", "/Kestrava/SAVED_VALUES"},
      {"ksv_saved_values", "/Kestrava/SAVED_VALUES"},
      {"KT5_SAVED_VALUES", "/Kestrava/SAVED_VALUES"},
      {"KSV_", "/Kestrava/"},
      {"Other", "/Kestrava/OTHER"},
      {"KSV_LOGGED_DATA", "/logged"},
      {"KSV_BIN", "/site/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_Str(path_Lookup(c.key)), c.want) << c.key;
  // 249 characters are taken, 250 refused with 22; the result of 259 characters still fits.
  std::string k249(249, 'A'), k250(250, 'A');
  EXPECT_EQ(path_Str(path_Lookup(k249.c_str())), "/Kestrava/" + k249);
  errno = 0;
  EXPECT_EQ(path_Lookup(k250.c_str()), nullptr);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(path_Get(k250.c_str()), nullptr);
  EXPECT_EQ(path_Lookup(nullptr), nullptr);
}

TEST(PathKeys, RootKeepsItsCaseAndLongResultsAreRefused) {
  unsetenv("KSV_SAVED_VALUES");
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz("/opt/Plant"));
  EXPECT_EQ(path_Str(path_Root()), "/opt/Plant");
  EXPECT_EQ(path_Str(path_Lookup("KSV_SAVED_VALUES")), "/opt/Plant/SAVED_VALUES");
  EXPECT_EQ(path_Str(path_Lookup("ksv_")), "/opt/Plant/");
  // A root too long for the key's folder: refused, not cut.
  std::string root = "/" + std::string(250, 'r');
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz(root));
  EXPECT_EQ(path_Str(path_Root()), root);
  errno = 0;
  EXPECT_EQ(path_Lookup("KSV_SAVED_VALUES"), nullptr);
  EXPECT_EQ(errno, 206);
  // A root that does not fit the buffer is no root: the default holds.
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", std::string(260, 'x'));
  EXPECT_EQ(path_Str(path_Root()), "/Kestrava");
  EXPECT_EQ(path_Str(path_RootForProduct("Nodrix")), "/Nodrix");
  EXPECT_EQ(path_RootForProduct(std::string(259, 'p').c_str()), nullptr);
  EXPECT_EQ(errno, 206);
  EXPECT_EQ(path_RootForProduct(nullptr), nullptr);
  EXPECT_EQ(sys_SystemDrive(), '/');
}

TEST(PathKeys, RegistryIndirectionOnFirstLookup) {
  path_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site", "BinDir", path_Sz("/site/bin"));
  setenv("KSV_BIN", "%\\LocalMachine\\SOFTWARE\\Site\\BinDir%", 1);
  EXPECT_EQ(path_Str(path_Get("KSV_BIN")), "/site/bin");  // the process's first lookup
}

TEST(PathKeys, RegistryIndirectionTable) {
  path_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site", "BinDir", path_Sz("/site/bin"));
  path_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site", "Long", path_Sz("/" + std::string(299, 'l')));
  path_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site", "Max", path_Sz("/" + std::string(258, 'm')));
  path_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site", "Full", "/" + std::string(259, 'f'));  // no NUL
  path_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site\\Deep\\Er", "Dir", path_Sz("/deep"));
  path_Put(HKEY_CURRENT_USER, "SOFTWARE\\Site", "BinDir", path_Sz("/user/bin"));
  struct Case { const char* env; const char* want; };  // want nullptr: the value unchanged
  const std::string max = "/" + std::string(258, 'm');
  const Case cases[] = {
      {"%\\LocalMachine\\SOFTWARE\\Site\\BinDir%", "/site/bin"},
      {"%\\localmachine\\software\\site\\BINDIR%", "/site/bin"},
      {"%\\CurrentUser\\SOFTWARE\\Site\\BinDir%", "/user/bin"},
      {"%\\LocalMachine\\SOFTWARE\\Site\\Deep\\Er\\Dir%", "/deep"},
      {"%\\LocalMachine\\SOFTWARE\\Site\\Max%", max.c_str()},
      {"%\\LocalMachine\\SOFTWARE\\Site\\Long%", nullptr},
      {"%\\LocalMachine\\SOFTWARE\\Site\\Full%", nullptr},
      {"%\\LocalMachine\\SOFTWARE\\Site\\Missing%", nullptr},
      {"%\\Nowhere\\A\\B%", nullptr},
      {"%\\PerformanceData\\SOFTWARE\\Site\\BinDir%", nullptr},
      {"%\\LocalMachine\\BinDir%", nullptr},
      {"%LocalMachine\\SOFTWARE\\Site\\BinDir%", nullptr},
      {"%\\LocalMachine%", nullptr},
      {"%", nullptr},
      {"%%", nullptr},
      {"/plain/bin", nullptr},
  };
  for (const Case& c : cases) {
    setenv("KSV_BIN", c.env, 1);
    EXPECT_EQ(path_Str(path_Lookup("KSV_BIN")), c.want ? c.want : c.env) << c.env;
  }
}

TEST(PathKeys, FolderKeysAreCreated) {
  std::string root = test_Root() + "/Plant";
  ASSERT_EQ(mkdir(root.c_str(), 0770), 0);
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz(root));
  EXPECT_EQ(path_Str(path_Get("EXPORTED_DATA")), root + "/EXPORTED_DATA");
  EXPECT_TRUE(path_IsDir(root + "/EXPORTED_DATA"));
  struct stat st;
  ASSERT_EQ(stat((root + "/EXPORTED_DATA").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(path_Str(path_Get("ksv_replay_options")), root + "/REPLAY_OPTIONS");
  EXPECT_TRUE(path_IsDir(root + "/REPLAY_OPTIONS"));
  // Other keys are never created; KT5_ folder keys are no folder keys.
  EXPECT_EQ(path_Str(path_Get("KSV_LOGGED_DATA")), root + "/LOGGED_DATA");
  EXPECT_EQ(path_Str(path_Get("KT5_EXPORTED_IMAGES")), root + "/EXPORTED_IMAGES");
  EXPECT_FALSE(path_IsDir(root + "/LOGGED_DATA"));
  EXPECT_FALSE(path_IsDir(root + "/EXPORTED_IMAGES"));
}

TEST(PathKeys, UnwritableFolderFallsBackToLocalData) {
  std::string xdg = test_Root() + "/xdg/data";  // missing: created on the way
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  std::string file = test_Root() + "/afile";
  test_WriteFile(file, "x");
  struct Case { const char* root; const char* key; std::string want; };
  const Case cases[] = {
      {"/missing/parent", "EXPORTED_DATA", xdg + "/Brontel/Kestrava/EXPORTED_DATA"},
      {"/missing/parent", "KSV_exported_images", xdg + "/Brontel/Kestrava/exported_images"},
      {"/missing/parent", "REPLAY_OPTIONS", xdg + "/Brontel/Kestrava/REPLAY_OPTIONS"},
      {file.c_str(), "EXPORTED_DATA", xdg + "/Brontel/Kestrava/EXPORTED_DATA"},
  };
  for (const Case& c : cases) {
    path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz(c.root));
    EXPECT_EQ(path_Str(path_Get(c.key)), c.want) << c.root << " " << c.key;
    EXPECT_TRUE(path_IsDir(c.want));
  }
  EXPECT_FALSE(path_IsDir("/missing"));
  // Without a local data folder the unwritable folder itself is the answer.
  setenv("XDG_DATA_HOME", "relative", 1);
  unsetenv("HOME");
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz("/missing/parent"));
  EXPECT_EQ(path_Str(path_Get("EXPORTED_DATA")), "/missing/parent/EXPORTED_DATA");
}

// Write access is that of the effective user: a folder that only root may write is replaced by
// the local data folder for another account.
TEST(PathKeys, FolderNotWritableForTheUser) {
  std::string ro = test_Root() + "/ro/EXPORTED_DATA";
  ASSERT_EQ(os_MakeDirs(ro.c_str()), 0);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  setenv("EXPORTED_DATA", ro.c_str(), 1);
  std::string own = test_Root() + "/own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  std::string xdg = own + "/xdg";
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  std::string out = own + "/result";
  ASSERT_EQ(test_Run(test_BinPath("path_helper"), {"EXPORTED_DATA", out}), 0);
  EXPECT_EQ(test_ReadFile(out), geteuid() == 0 ? ro : xdg + "/Brontel/Kestrava/EXPORTED_DATA");
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv for the other account";
  ASSERT_EQ(chmod(test_Root().c_str(), 0711), 0);
  ASSERT_EQ(chmod((test_Root() + "/ro").c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  unlink(out.c_str());
  ASSERT_EQ(test_Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          test_BinPath("path_helper"), "EXPORTED_DATA", out}),
            0);
  EXPECT_EQ(test_ReadFile(out), xdg + "/Brontel/Kestrava/EXPORTED_DATA");
}

int path_RemoteSession() { return 1; }

TEST(PathKeys, RemoteDesktopClientDrive) {
  std::string net = test_Root() + "/net";
  ASSERT_EQ(os_MakeDirs((net + "/tsclient/c/Temp").c_str()), 0);
  setenv("KESTRAVA_NET_ROOT", net.c_str(), 1);
  std::string xdg = test_Root() + "/xdg";
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz("/missing/parent"));
  path_SetRemoteSessionProbe(path_RemoteSession);
  mode_t mask = umask(0);  // the folders made are the suite's, whatever the umask
  EXPECT_EQ(path_Str(path_Get("EXPORTED_DATA")), "\\\\tsclient\\c\\Temp");
  EXPECT_EQ(path_Str(path_Get("EXPORTED_IMAGES")), "\\\\tsclient\\c\\Temp");
  EXPECT_EQ(path_Str(path_Get("REPLAY_OPTIONS")), xdg + "/Brontel/Kestrava/REPLAY_OPTIONS");
  path_SetRemoteSessionProbe(nullptr);
  EXPECT_EQ(path_Str(path_Get("EXPORTED_DATA")), xdg + "/Brontel/Kestrava/EXPORTED_DATA");
  umask(mask);
  for (const std::string& dir : {xdg + "/Brontel", xdg + "/Brontel/Kestrava", xdg + "/Brontel/Kestrava/EXPORTED_DATA"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u) << dir;
  }
}

TEST(PathKeys, UncMapping) {
  char out[PATH_BUFFER];
  errno = 0;
  EXPECT_EQ(path_MapUnc("\\\\PLANT2\\share\\x", out, sizeof out), -1);
  EXPECT_EQ(errno, 53);  // no net root: never "//PLANT2" on the local file system
  std::string net = test_Root() + "/net";
  setenv("KESTRAVA_NET_ROOT", net.c_str(), 1);
  struct Case { const char* in; int err; std::string want; };
  const Case cases[] = {
      {"\\\\PLANT2\\share\\a\\b", 0, net + "/PLANT2/share/a/b"},
      {"//plant2/share/a", 0, net + "/plant2/share/a"},
      {"\\\\h.example\\s", 0, net + "/h.example/s"},
      {"/local/x", 0, "/local/x"},
      {"rel/x", 0, "rel/x"},
      {"\\\\PLANT2", 161, ""},
      {"\\\\PLANT2\\share\\..\\x", 161, ""},
      {"\\\\..\\share", 161, ""},
      {"\\\\bad:host\\share", 53, ""},
      {"\\\\bad host\\share", 53, ""},
      {"\\single", 161, ""},
  };
  for (const Case& c : cases) {
    errno = 0;
    int rc = path_MapUnc(c.in, out, sizeof out);
    if (c.err) {
      EXPECT_EQ(rc, -1) << c.in;
      EXPECT_EQ(errno, c.err) << c.in;
    } else {
      ASSERT_EQ(rc, 0) << c.in;
      EXPECT_EQ(std::string(out), c.want);
    }
  }
  EXPECT_EQ(path_MapUnc(("\\\\h\\s\\" + std::string(300, 'x')).c_str(), out, sizeof out), -1);
  EXPECT_EQ(errno, 206);
}

TEST(PathKeys, FolderStepWithoutRegardToCase) {
  const std::string f = test_Root() + "/steps";
  for (const char* d : {"tarix_3", "Twin", "TWIN", "exact", "EXACT"})
    ASSERT_EQ(os_MakeDirs((f + "/" + d).c_str()), 0);
  struct Case { std::string folder; std::string name; int err; std::string want; };
  const Case cases[] = {
      {f, "TARIX_3", 0, f + "/tarix_3"},       // the lists' upper case finds the server's folder
      {f, "tarix_3", 0, f + "/tarix_3"},
      {f + "/", "Tarix_3", 0, f + "/tarix_3"},
      {f, "EXACT", 0, f + "/EXACT"},           // an exact match wins over other spellings
      {f, "exact", 0, f + "/exact"},
      {f, "twin", 2, ""},                      // two spellings, none exact: neither is taken
      {f, "tarix_4", 2, ""},
      {f + "/missing", "x", 3, ""},
      {f + "/tarix_3/none/deeper", "x", 3, ""},
      {f, "..", 123, ""}, {f, ".", 123, ""}, {f, "", 123, ""},
      {f, "../steps", 123, ""}, {f, "a\\b", 123, ""}, {f, "a\nb", 123, ""},
  };
  char out[PATH_BUFFER];
  for (const Case& c : cases) {
    errno = 0;
    int rc = path_ResolveNoCase(c.folder.c_str(), c.name.c_str(), out, sizeof out);
    if (c.err) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(errno, c.err) << c.name;
      EXPECT_EQ(os_GetLastError(), static_cast<uint32_t>(c.err)) << c.name;
    } else {
      ASSERT_EQ(rc, 0) << c.name;
      EXPECT_EQ(std::string(out), c.want);
    }
  }
  // A result that does not fit is refused, never cut.
  char small[16];
  errno = 0;
  EXPECT_EQ(path_ResolveNoCase(f.c_str(), "TARIX_3", small, sizeof small), -1);
  EXPECT_EQ(errno, 206);
}

TEST(PathKeys, FileAccess) {
  std::string dir = test_Root() + "/acc";
  ASSERT_EQ(mkdir(dir.c_str(), 0770), 0);
  test_WriteFile(dir + "/f", "x");
  EXPECT_EQ(file_HasAccess(dir.c_str(), GENERIC_WRITE), 1);
  EXPECT_EQ(file_HasAccess((dir + "/f").c_str(), GENERIC_READ), 1);
  EXPECT_EQ(file_HasAccess((dir + "/missing").c_str(), GENERIC_READ), 0);
  EXPECT_EQ(file_HasAccess((dir + "/f/x").c_str(), GENERIC_WRITE), 0);
  EXPECT_EQ(file_HasAccess("\\\\OTHERPC\\share", GENERIC_READ), 0);  // no net root
  EXPECT_EQ(file_HasAccess(nullptr, GENERIC_READ), 0);
}

// --- Locations -------------------------------------------------------------------------------

TEST(Locations, LocalHostAndKinds) {
  const std::string host = path_Host();
  ASSERT_FALSE(host.empty());
  struct Case { std::string loc; int local; int kind; int url; };
  const Case cases[] = {
      {"", 1, Computer, 0},
      {".", 1, Computer, 0},
      {"LOCALHOST", 1, Computer, 0},
      {"127.0.0.1", 1, Computer, 0},
      {host, 1, Computer, 0},
      {path_Swap(host), 1, Computer, 0},
      {"http://localhost/x", 1, Computer, 0},
      {"ftp://user:pw@" + host + ":21/p", 1, Computer, 0},
      {"PROVIDER=SQLOLEDB;Data Source=db", 0, Computer, 0},
      {"C:x", 0, Computer, 0},
      {"C:\\plant\\cfg.xml", 0, Computer, 0},
      {"\\\\OTHERPC\\share", 0, Computer, 0},
      {"\\\\OTHERPC", 0, Computer, 0},
      {"//OTHERPC/share", 0, Computer, 0},
      {"OTHERPC", 0, Computer, 0},
      {"/site/cfg/plant.xml", 0, FileUrl, 1},
      {"file:///site/cfg/plant.xml", 0, FileUrl, 1},
      {"FILE:/site/plant.xml", 0, FileUrl, 1},
      {"file:relative", 0, Computer, 0},
      {"http://other.example/", 0, WebUrl, 1},
      {"HTTPS://other.example/x?y", 0, WebUrl, 1},
      {"ftp://other.example/", 0, OtherUrl, 1},
      {"x://other/", 0, Computer, 0},
      {"localhost:8080", 0, Computer, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net_IsLocalHost(c.loc.c_str()), c.local) << c.loc;
    EXPECT_EQ(net_ClassifyLocation(c.loc.c_str()), c.kind) << c.loc;
    EXPECT_EQ(net_IsUrlLocation(c.loc.c_str()), c.url) << c.loc;
  }
  EXPECT_EQ(net_IsLocalHost(nullptr), 1);
  struct Unc { std::string path; int local; };
  const Unc uncs[] = {
      {"/x/y", 1},          {"\\\\OTHERPC", 1},         {"\\\\OTHERPC\\s", 0},
      {"//OTHERPC/s", 0},   {"\\\\" + host + "\\s", 1}, {"\\\\localhost\\s", 1},
      {"\\\\" + std::string(300, 'h') + "\\s", 0},
  };
  for (const Unc& u : uncs) EXPECT_EQ(net_IsLocalUnc(u.path.c_str()), u.local) << u.path;
}

struct path_Parts {
  char scheme[32], host[256], user[64], pass[64], path[256], extra[64];
  UrlComponents c{};
  path_Parts() {
    c.structSize = sizeof c;
    c.scheme = scheme, c.schemeLength = sizeof scheme;
    c.hostName = host, c.hostNameLength = sizeof host;
    c.userName = user, c.userNameLength = sizeof user;
    c.password = pass, c.passwordLength = sizeof pass;
    c.urlPath = path, c.urlPathLength = sizeof path;
    c.extraInfo = extra, c.extraInfoLength = sizeof extra;
  }
};

// A host name longer than 15 characters: the full name and its 15-character cut both name this
// computer, for the location checks, the registry and the folders (in a UTS namespace of its own,
// which needs root).
TEST(Locations, LongHostNameAndItsCutAreThisComputer) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      test_Run("/usr/bin/unshare", {"--uts", "/bin/true"}) != 0)
    GTEST_SKIP() << "needs root and a UTS namespace of its own (unshare --uts)";
  unsetenv("KSV_CURRENT_CONFIG");  // the folder comes from the key itself, as on a plant
  const std::string out = test_Root() + "/here.txt";
  struct Case { const char* loc; std::string want; };
  const Case cases[] = {
      {"plantcontroller-07", "1 1 1 own 2"},
      {"PlantController-07", "1 1 1 own 2"},
      {"plantcontroller", "1 1 1 own 2"},  // the cut to 15 characters
      {"plantcontroller-0", "0 0 0 \\\\plantcontroller-0\\Kestrava\\CURRENT_CONFIG 53"},
      {"plantcontroller-070", "0 0 0 \\\\plantcontroller-070\\Kestrava\\CURRENT_CONFIG 53"},
  };
  const std::string script = "hostname plantcontroller-07.plant.example && exec \"$0\" here \"$@\"";
  std::vector<std::string> args = {"--uts", "/bin/sh", "-c", script, test_BinPath("path_helper"),
                                   out, "KSV_CURRENT_CONFIG"};
  for (const Case& c : cases) args.push_back(c.loc);
  ASSERT_EQ(test_Run("/usr/bin/unshare", args), 0);
  std::string all = test_ReadFile(out);
  for (const Case& c : cases) {
    size_t nl = all.find('\n');
    EXPECT_EQ(all.substr(0, nl), c.want) << c.loc;
    all.erase(0, nl == std::string::npos ? all.size() : nl + 1);
  }
}

// The user, password, host, port and path split checked against python3's urllib.
TEST(Locations, CrackUrlAgreesWithPython) {
  const std::vector<std::string> urls = {
      "ftp://user:p@ss@host/p",
      "ftp://user:a@b@c@host.example:2121/dir/file.txt",
      "http://alice@example.org/x/y?q=1#frag",
      "https://bob:secret@example.org:8443",
      "http://example.org",
      "http://user:@host/",
      "ftp://:pw@host/",
      "http://[::1]:8080/v6",
  };
  std::string in = test_Root() + "/urls.txt", out = test_Root() + "/py.txt";
  std::string text;
  for (const std::string& u : urls) text += u + "\n";
  test_WriteFile(in, text);
  std::string script = test_Root() + "/split.py";
  test_WriteFile(script,
                 "import sys, urllib.parse\n"
                 "with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as o:\n"
                 "    for line in f.read().splitlines():\n"
                 "        s = urllib.parse.urlsplit(line)\n"
                 "        host = s.netloc.rpartition('@')[2]\n"
                 "        host = host[1:host.index(']')] if host.startswith('[') else host.partition(':')[0]\n"
                 "        q = ('?' + s.query if s.query else '') + ('#' + s.fragment if s.fragment else '')\n"
                 "        o.write('|'.join([s.scheme, host, s.username or '', s.password or '',\n"
                 "                          str(s.port or 0), s.path, q]) + '\\n')\n");
  ASSERT_EQ(test_Run("/usr/bin/python3", {script, in, out}), 0);
  std::string want = test_ReadFile(out);
  std::string got;
  for (const std::string& u : urls) {
    path_Parts p;
    ASSERT_EQ(net_CrackUrl(u.c_str(), 0, 0, &p.c), 1) << u;
    got += std::string(p.scheme) + "|" + p.host + "|" + p.user + "|" + p.pass + "|" +
           std::to_string(p.c.port) + "|" + p.path + "|" + p.extra + "\n";
  }
  EXPECT_EQ(got, want);
}

TEST(Locations, CrackUrlRefusals) {
  path_Parts p;
  EXPECT_EQ(net_CrackUrl(nullptr, 0, 0, &p.c), 0);
  path_Parts odd;
  odd.c.structSize = 60;  // the Windows record's size: another record
  EXPECT_EQ(net_CrackUrl("http://h/", 0, 0, &odd.c), 0);
  std::string base = "http://h/";
  std::string ok = base + std::string(1283 - base.size(), 'a');
  std::string too_long = ok + "a";
  EXPECT_EQ(net_CrackUrl(too_long.c_str(), 0, 0, &p.c), 0);
  path_Parts big;
  char path[1400];
  big.c.urlPath = path, big.c.urlPathLength = sizeof path;
  EXPECT_EQ(net_CrackUrl(ok.c_str(), 0, 0, &big.c), 1);
  EXPECT_EQ(net_CrackUrl(too_long.c_str(), 5, 0, &big.c), 0);  // "http:" alone has no "//"
  EXPECT_EQ(net_CrackUrl("http://h:99999/", 0, 0, &p.c), 0);
  EXPECT_EQ(net_CrackUrl("http://h:8x/", 0, 0, &p.c), 0);
  EXPECT_EQ(net_CrackUrl("c:\\x", 0, 0, &p.c), 0);
  EXPECT_EQ(net_CrackUrl("plain", 0, 0, &p.c), 0);
  EXPECT_EQ(net_CrackUrl("http://h/", 0, 1, &p.c), 0);  // no decoding or escaping here
  // A component that does not fit its buffer fails the whole parse.
  path_Parts small;
  char host[4];
  small.c.hostName = host, small.c.hostNameLength = sizeof host;
  EXPECT_EQ(net_CrackUrl("http://host/", 0, 0, &small.c), 0);
  EXPECT_EQ(net_CrackUrl("http://hst/", 0, 0, &small.c), 1);
  EXPECT_STREQ(host, "hst");
  // Only the components asked for are filled.
  UrlComponents only{};
  only.structSize = sizeof only;
  char scheme[32];
  only.scheme = scheme, only.schemeLength = sizeof scheme;
  only.hostNameLength = 10;
  EXPECT_EQ(net_CrackUrl("https://h/", 0, 0, &only), 1);
  EXPECT_STREQ(scheme, "https");
  EXPECT_EQ(only.schemeLength, 5u);
  EXPECT_EQ(only.hostNameLength, 0u);
}

TEST(Locations, FileLocationSearchesUpwards) {
  std::string site = test_Root() + "/site";
  ASSERT_EQ(os_MakeDirs((site + "/cfg/BIN/sub").c_str()), 0);
  ASSERT_EQ(os_MakeDirs((site + "/BIN").c_str()), 0);
  std::string loc = site + "/cfg/plant.xml";
  std::string local_bin = getenv("KSV_BIN");
  // BIN with only a subfolder does not count; the search goes on upwards, else the local folder.
  EXPECT_EQ(path_Str(path_GetForLocation(loc.c_str(), "KSV_BIN")), local_bin);
  test_WriteFile(site + "/BIN/x.so", "");
  EXPECT_EQ(path_Str(path_GetForLocation(loc.c_str(), "KSV_BIN")), site + "/BIN");
  test_WriteFile(site + "/cfg/BIN/y.so", "");
  EXPECT_EQ(path_Str(path_GetForLocation(loc.c_str(), "KSV_BIN")), site + "/cfg/BIN");
  std::string url = "file://" + loc;
  EXPECT_EQ(path_Str(path_GetForLocation(url.c_str(), "KSV_BIN")), site + "/cfg/BIN");
  std::string url_lh = "file://localhost" + loc;
  EXPECT_EQ(path_Str(path_GetForLocation(url_lh.c_str(), "KSV_BIN")), local_bin);  // this computer
  // Keys without the capital prefix are searched by their whole name.
  ASSERT_EQ(os_MakeDirs((site + "/OTHER").c_str()), 0);
  test_WriteFile(site + "/OTHER/f", "");
  EXPECT_EQ(path_Str(path_GetForLocation(loc.c_str(), "OTHER")), site + "/OTHER");
  // The logged data of a file location is the location itself; its configuration is local.
  EXPECT_EQ(path_GetForLocation(loc.c_str(), "ksv_logged_data"), loc.c_str());
  EXPECT_EQ(path_Str(path_GetForLocation(loc.c_str(), "KSV_CURRENT_CONFIG")),
            std::string(getenv("KSV_CURRENT_CONFIG")));
  EXPECT_EQ(path_Str(path_GetForLocation(nullptr, "KSV_BIN")), local_bin);
  EXPECT_EQ(path_Str(path_GetForLocation(".", "KSV_BIN")), local_bin);
  std::string long_loc = "/" + std::string(300, 'l');
  EXPECT_EQ(path_GetForLocation(long_loc.c_str(), "KSV_BIN"), nullptr);
  EXPECT_EQ(errno, 206);
}

TEST(Locations, AnotherComputer) {
  unsetenv("KSV_CURRENT_CONFIG");
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "KSV_CURRENT_CONFIG")),
            "\\\\PLANT2\\Kestrava\\CURRENT_CONFIG");
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "OTHER")), "\\\\PLANT2\\OTHER");
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "ksv_bin")), getenv("KSV_BIN"));
  unsetenv("KSV_BIN");
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "ksv_bin")), "\\\\PLANT2\\ksv_bin");
  EXPECT_EQ(path_Str(path_GetForLocation("http://other.example/", "KSV_")),
            "\\\\http://other.example/\\Kestrava\\");
  setenv("KSV_CURRENT_CONFIG", "/cfg", 1);
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "KSV_CURRENT_CONFIG")), "/cfg");
  setenv("KSV_CURRENT_CONFIG", "x", 1);  // shorter than two characters: not taken
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "KSV_CURRENT_CONFIG")),
            "\\\\PLANT2\\Kestrava\\CURRENT_CONFIG");

  // A folder key: the share's folder when it can be written, else the local folder.
  std::string root = test_Root() + "/Plant";
  ASSERT_EQ(mkdir(root.c_str(), 0770), 0);
  path_Put(HKEY_LOCAL_MACHINE, kKestrava, "Root:", path_Sz(root));
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "KSV_EXPORTED_DATA")), root + "/EXPORTED_DATA");
  std::string net = test_Root() + "/net";
  ASSERT_EQ(os_MakeDirs((net + "/PLANT2/Kestrava").c_str()), 0);
  setenv("KESTRAVA_NET_ROOT", net.c_str(), 1);
  mode_t mask = umask(0);  // the folder made on the share is the suite's, whatever the umask
  EXPECT_EQ(path_Str(path_GetForLocation("PLANT2", "KSV_EXPORTED_DATA")),
            "\\\\PLANT2\\Kestrava\\EXPORTED_DATA");
  umask(mask);
  EXPECT_TRUE(path_IsDir(net + "/PLANT2/Kestrava/EXPORTED_DATA"));
  struct stat st;
  ASSERT_EQ(stat((net + "/PLANT2/Kestrava/EXPORTED_DATA").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(path_Str(path_GetForLocation("bad host", "KSV_EXPORTED_DATA")), root + "/EXPORTED_DATA");
}

TEST(Components, FindDllAndExe) {
  std::string bin = getenv("KSV_BIN");
  test_WriteFile(bin + "/calc_ex.so", "");
  test_WriteFile(bin + "/tarix_sc", "");
  EXPECT_EQ(path_Str(path_FindDll(".", "calc12", "ex")), bin + "/calc_ex.so");
  EXPECT_EQ(path_Str(path_FindDll(".", "CALC 7", "exx")), bin + "/calc_ex.so");
  EXPECT_EQ(path_Str(path_FindExe(nullptr, "tarix_sc", nullptr)), "\"" + bin + "/tarix_sc\"");
  EXPECT_EQ(path_Str(path_FindExe("PLANT2", "tarix", "sc")), "\"" + bin + "/tarix_sc\"");
  // A file location's own BIN folder comes after the local KSV_BIN.
  std::string site = test_Root() + "/site";
  ASSERT_EQ(os_MakeDirs((site + "/BIN").c_str()), 0);
  test_WriteFile(site + "/BIN/mervo_ex.so", "");
  test_WriteFile(site + "/BIN/calc_ex.so", "");
  std::string loc = site + "/cfg/plant.xml";
  EXPECT_EQ(path_Str(path_FindDll(loc.c_str(), "mervo12", "ex")), site + "/BIN/mervo_ex.so");
  EXPECT_EQ(path_Str(path_FindDll(loc.c_str(), "calc", "ex")), bin + "/calc_ex.so");
  EXPECT_EQ(path_FindDll(".", "mervo", "ex"), nullptr);
  // The program's own folder is on the search path; the current folder never is.
  std::string own = test_BinPath("ext_ex.so");
  EXPECT_EQ(path_Str(path_FindDll(".", "ext", "ex")), own);
  EXPECT_EQ(path_Str(path_FindExe(".", "test_framework", nullptr)),
            "\"" + test_BinPath("test_framework") + "\"");
  std::string cwd = test_Root() + "/cwd";
  ASSERT_EQ(mkdir(cwd.c_str(), 0770), 0);
  test_WriteFile(cwd + "/plant_ex.so", "");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  setenv("LD_LIBRARY_PATH", ":.", 1);
  errno = 0;
  EXPECT_EQ(path_FindDll(".", "plant", "ex"), nullptr);
  EXPECT_EQ(errno, 2);
  setenv("LD_LIBRARY_PATH", cwd.c_str(), 1);
  EXPECT_EQ(path_Str(path_FindDll(".", "plant", "ex")), cwd + "/plant_ex.so");
  // Codes and suffixes are plain words.
  for (const char* code : {"../x", "a b", "a.b", "", "x/y"}) {
    errno = 0;
    EXPECT_EQ(path_FindDll(".", code, "ex"), nullptr) << code;
    EXPECT_EQ(errno, 123) << code;
  }
  EXPECT_EQ(path_FindDll(".", "calc", "/."), nullptr);
  EXPECT_EQ(path_FindDll(".", nullptr, "ex"), nullptr);
  EXPECT_EQ(path_FindExe(".", std::string(32, 'a').c_str(), nullptr), nullptr);
  EXPECT_EQ(errno, 206);
}

}  // namespace
