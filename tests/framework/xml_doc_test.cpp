// XML document wrapper: building, navigation, load and save through the one error state, with
// xmllint and python3 as independent readers of what the wrapper writes.
#include "framework/config/xmldoc.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Path(const std::string& name) { return test_Root() + "/" + name; }

// Runs a shell command and returns what it printed (stdout and stderr) and its exit status.
std::string Capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool XmllintAccepts(const std::string& path) {
  int st = -1;
  std::string out = Capture("xmllint --noout '" + path + "'", &st);
  if (st != 0 || !out.empty()) ADD_FAILURE() << "xmllint: " << out;
  return st == 0 && out.empty();
}

std::string Text(XmlNode* n) {
  char* t = xml_getText(n);
  std::string s = t ? t : "<null>";
  free(t);
  return s;
}
std::string Name(XmlNode* n) {
  char* t = xml_getName(n);
  std::string s = t ? t : "<null>";
  free(t);
  return s;
}

// A fresh document, released at the end of the test.
struct Doc {
  XmlNode* d;
  Doc() : d(xml_CreateDocument()) {}
  ~Doc() { xml_ReleaseDocument(d); }
};

XmlNode* Elem(XmlNode* doc, XmlNode* parent, const char* name, const char* text = nullptr) {
  XmlNode* e = xml_CreateAndAddElement(doc, name, parent);
  if (e && text) xml_CreateAndAddTextNode(doc, text, e);
  return e;
}

// ---------------------------------------------------------------------------------------------

TEST(XmlDoc, IndentedTreeSavesExactlyAndReadsBackAlike) {
  ASSERT_EQ(xml_Initialize(), 0);
  std::string file = Path("config.xml");
  {
    Doc doc;
    ASSERT_NE(doc.d, nullptr);
    EXPECT_EQ(xml_CreateAndAddPINode(doc.d, "xml", "version='1.0' encoding='UTF-8'"), 0);
    EXPECT_EQ(xml_CreateAndAddCommentNode(doc.d, "Created Automatically by Corvelle."), 0);
    XmlNode* root = Elem(doc.d, doc.d, "Configs");
    EXPECT_EQ(xml_CreateAndAddAttributeNode(doc.d, "xmlns", "http://example.invalid/tarix", root), 0);
    XmlNode* cfg = Elem(doc.d, root, "Config");
    Elem(doc.d, cfg, "a", "1");
    Elem(doc.d, cfg, "b", "2");
    EXPECT_EQ(xml_IndentTree(doc.d, root, 0), 1);
    ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
    EXPECT_EQ(xml_GetError(), 0);
  }
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!--Created Automatically by Corvelle.-->\n"
      "<Configs xmlns=\"http://example.invalid/tarix\">\n\t<Config>\n\t\t<a>1</a>\n\t\t<b>2</b>\n"
      "\t</Config>\n</Configs>\n";
  std::string saved = test_ReadFile(file);
  EXPECT_EQ(saved, want);
  EXPECT_TRUE(XmllintAccepts(file));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // the suite's shared rights

  // The indentation is dropped at load, so reload + re-indent + save gives the same bytes, and an
  // unindented file loads to the same tree.
  std::string flat = Path("flat.xml");
  test_WriteFile(flat, "<Configs xmlns=\"http://example.invalid/tarix\"><Config><a>1</a><b>2</b>"
                       "</Config></Configs>");
  for (const std::string& in : {file, flat}) {
    Doc doc;
    ASSERT_EQ(xml_Load(doc.d, in.c_str()), 0) << xml_GetErrorText();
    XmlNode* root = xml_GetRoot(doc.d);
    XmlNode* cfg = xml_FindByName(root, "Config");
    ASSERT_NE(cfg, nullptr);
    XmlNameText pairs[4] = {};
    ASSERT_EQ(xml_IterateChan(cfg, pairs, 4), 2) << in;
    EXPECT_STREQ(pairs[0].name, "a");
    EXPECT_STREQ(pairs[0].text, "1");
    EXPECT_STREQ(pairs[1].name, "b");
    EXPECT_STREQ(pairs[1].text, "2");
    for (auto& p : pairs) {
      free(p.name);
      free(p.text);
    }
    xml_CreateAndAddPINode(doc.d, "xml", "version='1.0' encoding='UTF-8'");
    xml_CreateAndAddCommentNode(doc.d, "Created Automatically by Corvelle.");
    // The comment now follows the root; move it back to where a fresh file has it.
    XmlNode* comment = xml_LastChild(doc.d);
    ASSERT_EQ(Name(comment), "#comment");
    XmlNode* old_comment = xml_FirstChild(doc.d);
    if (Name(old_comment) == "#comment") xml_RemoveChild(doc.d, old_comment);
    ASSERT_EQ(xml_InsertBefore(comment, xml_GetRoot(doc.d)), 0);
    xml_IndentTree(doc.d, xml_GetRoot(doc.d), 0);
    std::string again = Path("again.xml");
    ASSERT_EQ(xml_Save(doc.d, again.c_str()), 0);
    EXPECT_EQ(test_ReadFile(again), want) << in;
  }
}

TEST(XmlDoc, LatchStopsBuildingButNotLoading) {
  Doc doc;
  XmlNode* root = Elem(doc.d, doc.d, "Channels");
  xml_SetError(-1, "first failure");
  EXPECT_EQ(xml_CreateAndAddElement(doc.d, "Channel", root), nullptr);
  EXPECT_EQ(xml_CreateAndAddTextNode(doc.d, "x", root), -1);
  EXPECT_EQ(xml_FindByName(root, "Channel"), nullptr);
  EXPECT_EQ(xml_getText(root), nullptr);
  EXPECT_EQ(xml_IndentTree(doc.d, root, 0), 0);
  EXPECT_EQ(xml_Save(doc.d, Path("never.xml").c_str()), -1);
  EXPECT_EQ(access(Path("never.xml").c_str(), F_OK), -1);
  // A bad name under the latch does not overwrite the first message either.
  EXPECT_EQ(xml_CreateElement(doc.d, "Com Port"), nullptr);
  EXPECT_EQ(xml_GetError(), -1);
  EXPECT_STREQ(xml_GetErrorText(), " - first failure");

  std::string file = Path("ok.xml");
  test_WriteFile(file, "<Channels><Channel id=\"1\"/></Channels>");
  EXPECT_EQ(xml_Load(doc.d, file.c_str()), 0);
  EXPECT_EQ(xml_GetError(), -1);  // a successful load leaves the status alone
  xml_ClearError();
  EXPECT_NE(xml_FindByAttribute(xml_GetRoot(doc.d), "Channel", "id", "1"), nullptr);
  // A fresh document resets the status, not the texts.
  xml_SetError(-5, "again");
  Doc other;
  EXPECT_EQ(xml_GetError(), 0);
  EXPECT_STREQ(xml_GetErrorText(), " - again");
}

TEST(XmlDoc, MissingFileIsResultOneAndBuildingGoesOnAfterClear) {
  Doc doc;
  xml_SetDevice("tarix_1");
  xml_SetContext("ai Channel #1");
  // Longer than the old 127-character limit: the path is never cut.
  std::string dir = Path(std::string(140, 'd'));
  std::string file = dir + "/ai.xml";
  EXPECT_EQ(xml_Load(doc.d, file.c_str()), 1);
  EXPECT_EQ(xml_GetError(), xmlerr::FILE_NOT_FOUND);
  EXPECT_EQ(std::string(xml_GetErrorText()),
            "tarix_1ai Channel #1 - Xml Load Failed (" + file + "), File Not Found");
  EXPECT_EQ(xml_CreateAndAddElement(doc.d, "Channels", doc.d), nullptr);
  xml_ClearError();
  XmlNode* root = Elem(doc.d, doc.d, "Channels");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
  Doc back;
  EXPECT_EQ(xml_Load(back.d, file.c_str()), 0);
  EXPECT_EQ(Name(xml_GetRoot(back.d)), "Channels");
}

// The composed text of a parse error holds the parser's reason, line and column; xmllint reads
// the same file and must agree on the reason and the line, and its caret on the column.
TEST(XmlDoc, ParseErrorsAgreeWithXmllint) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"mismatch", "<?xml version=\"1.0\"?>\n<Configs>\n  <Config>\n    <a>1</b>\n  </Config>\n</Configs>\n"},
      {"attr_twice", "<a>\n<b x=\"1\" x=\"2\"/></a>"},
      {"control_char", "<a><b>&#1;</b></a>"},
      {"second_root", "<a/><b/>"},
      {"undeclared_prefix", "<x:a/>"},
      {"truncated", "<Channels>\n<Channel id=\"1\">\n<Tag>T1</Tag>\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path(std::string(c.name) + ".xml");
    test_WriteFile(file, c.content);
    std::string lint = Capture("xmllint --noout '" + file + "'");
    // "<file>:<line>: <domain> error : <reason>\n<context>\n<caret>\n"
    size_t p1 = lint.find(':', file.size());
    ASSERT_NE(p1, std::string::npos) << lint;
    int line = atoi(lint.c_str() + p1 + 1);
    size_t r = lint.find(" error : ");
    ASSERT_NE(r, std::string::npos) << lint;
    size_t eol = lint.find('\n', r);
    std::string reason = lint.substr(r + 9, eol - r - 9);
    size_t ctx_end = lint.find('\n', eol + 1);
    std::string caret = lint.substr(ctx_end + 1, lint.find('\n', ctx_end + 1) - ctx_end - 1);
    int column = static_cast<int>(caret.find('^')) + 1;

    Doc doc;
    xml_SetDevice("tarix_1");
    xml_SetContext("Dev/Proc Config");
    EXPECT_EQ(xml_Load(doc.d, file.c_str()), -1);
    int32_t st = xml_GetError();
    EXPECT_LT(st, 0);
    EXPECT_NE(st, xmlerr::FILE_NOT_FOUND);
    EXPECT_EQ(static_cast<uint32_t>(st) & 0xFFFF0000u, xmlerr::PARSE_BASE);
    char code[16];
    snprintf(code, sizeof code, "0x%8x", static_cast<uint32_t>(st));
    std::string want = "tarix_1Dev/Proc Config - Xml Load Failed (" + file + ") " + reason +
                       " (line " + std::to_string(line) + ", column " + std::to_string(column) +
                       ") " + code;
    EXPECT_EQ(std::string(xml_GetErrorText()), want) << lint;
    EXPECT_EQ(xml_GetRoot(doc.d), nullptr);  // a failed load leaves the document empty
  }
  // A folder is no missing file: the reader's own reason, without a position.
  std::string dir = Path("folder.xml");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Doc doc;
  xml_SetDevice("");
  xml_SetContext("");
  EXPECT_EQ(xml_Load(doc.d, dir.c_str()), -1);
  EXPECT_EQ(std::string(xml_GetErrorText()), " - Xml Load Failed (" + dir + ") Is a directory 0xc00c05ed");
}

TEST(XmlDoc, SaveFailuresGiveTheirTexts) {
  struct Case {
    std::string path;
    std::string message;
  };
  std::string dir = Path("existing_dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string plain = Path("plain_file");
  test_WriteFile(plain, "x");
  std::string longname = Path(std::string(300, 'n') + ".xml");
  // What is no regular file is never replaced: a link (to a file or to nothing) or a FIFO.
  std::string link = Path("link.xml"), dangling = Path("dangling.xml"), fifo = Path("fifo.xml");
  ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(Path("nothing").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Case cases[] = {
      // As on Windows, a folder in the way is access denied (and this holds for root too).
      {dir, "Save XML File (" + dir + ") failed, Access Denied 0x80070005"},
      {link, "Save XML File (" + link + ") failed, Access Denied 0x80070005"},
      {dangling, "Save XML File (" + dangling + ") failed, Access Denied 0x80070005"},
      {fifo, "Save XML File (" + fifo + ") failed, Access Denied 0x80070005"},
      {"", "Save XML File () failed, Invalid filename 0x80070057"},
      {longname, "Save XML File (" + longname + ") failed, Invalid filename 0x80070057"},
      {Path("no_such_dir/ai.xml"),
       "Save XML File (" + Path("no_such_dir/ai.xml") + ") failed, Error 0x80070003"},
      {plain + "/ai.xml", "Save XML File (" + plain + "/ai.xml) failed, Error 0x80070003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Doc doc;
    Elem(doc.d, doc.d, "Channels");
    int rc = xml_Save(doc.d, c.path.c_str());
    EXPECT_LT(rc, 0);
    EXPECT_EQ(xml_GetError(), rc);
    EXPECT_EQ(std::string(xml_GetErrorText()), " - " + c.message.substr(0, 255));
  }
  struct stat st{};
  EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_EQ(test_ReadFile(plain), "x");
  EXPECT_TRUE(lstat(dangling.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_NE(access(Path("nothing").c_str(), F_OK), 0);
  EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  // No temporary file is left behind.
  EXPECT_EQ(Capture("ls -A '" + test_Root() + "' | grep -c '^\\.~xml'"), "0\n");
  // A name at the file system's limit still saves (the temporary name is short).
  Doc doc;
  Elem(doc.d, doc.d, "Channels");
  std::string at_limit = Path(std::string(251, 'n') + ".xml");
  EXPECT_EQ(xml_Save(doc.d, at_limit.c_str()), 0) << xml_GetErrorText();
  EXPECT_TRUE(XmllintAccepts(at_limit));
}

TEST(XmlDoc, FindByNameAndByNumericIdUnderDefaultNamespace) {
  std::string file = Path("ai.xml");
  test_WriteFile(file,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<Channels xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                 "xmlns=\"http://example.invalid/tarix_ai\" xsi:schemaLocation=\"x ../SCHEMA/tarix_ai.xsd\">\n"
                 "  <Channel id=\"1\"><Tag>ONE</Tag></Channel>\n"
                 "  <Channel id=\" 03 \"><Tag>THREE</Tag></Channel>\n"
                 "  <Channel id=\"abc\"><Tag>WORD</Tag></Channel>\n"
                 "  <x:Channel xmlns:x=\"urn:other\" id=\"7\"><Tag>PREFIXED</Tag></x:Channel>\n"
                 "</Channels>\n");
  Doc doc;
  ASSERT_EQ(xml_Load(doc.d, file.c_str()), 0) << xml_GetErrorText();
  XmlNode* root = xml_GetRoot(doc.d);
  ASSERT_NE(root, nullptr);
  struct Case {
    const char* value;
    const char* tag;  // null: no match
  } cases[] = {
      {"1", "ONE"}, {"01", "ONE"}, {"1.0", "ONE"}, {"3", "THREE"}, {" 3", "THREE"},
      {"7", "PREFIXED"},  // local names match whatever the prefix
      {"2", nullptr},     {"abc", nullptr},  // NaN matches nothing, not even the same word
      {"1 or 1=1", nullptr}, {"1]|//*[1", nullptr},  // nothing is spliced into an expression
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    XmlNode* ch = xml_FindByAttribute(root, "Channel", "id", c.value);
    if (c.tag) {
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(Text(xml_FindByName(ch, "Tag")), c.tag);
    } else {
      EXPECT_EQ(ch, nullptr);
    }
    EXPECT_EQ(xml_GetError(), 0);
  }
  XmlNode* prefixed = xml_FindByName(root, "x:Channel");
  ASSERT_NE(prefixed, nullptr);
  EXPECT_EQ(Name(prefixed), "x:Channel");
  EXPECT_EQ(xml_FindByName(root, "y:Channel"), nullptr);
  XmlNode* loc = xml_getAttribute(root, "xsi:schemaLocation");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(Text(loc), "x ../SCHEMA/tarix_ai.xsd");
  EXPECT_EQ(xml_FindByName(root, "Missing"), nullptr);
  EXPECT_EQ(xml_GetError(), 0);

  // A name that is no XML name fails as a bad expression would, with the name in the text.
  EXPECT_EQ(xml_FindByName(root, "Channel[1]"), nullptr);
  EXPECT_EQ(std::string(xml_GetErrorText()), " - xml_FindByName('Channel[1]') failed 0x80004005");
  xml_ClearError();
  EXPECT_EQ(xml_FindByAttribute(root, "Channel", "id or 1", "1"), nullptr);
  EXPECT_EQ(std::string(xml_GetErrorText()),
            " - xml_FindByAttribute('Channel[@id or 1=1]') failed 0x80004005");
}

TEST(XmlDoc, TextsOfElements) {
  std::string file = Path("texts.xml");
  test_WriteFile(file,
                 "<r>\n  <cdata><![CDATA[12]]></cdata>\n  <empty/>\n  <num>12</num>\n"
                 "  <blank>   </blank>\n  <keep xml:space=\"preserve\">  </keep>\n"
                 "  <mixed><!--c-->x<![CDATA[y]]>z</mixed>\n</r>\n");
  Doc doc;
  ASSERT_EQ(xml_Load(doc.d, file.c_str()), 0) << xml_GetErrorText();
  XmlNode* r = xml_GetRoot(doc.d);
  struct Case {
    const char* element;
    const char* text;
  } cases[] = {{"cdata", ""}, {"empty", ""}, {"num", "12"}, {"blank", ""}, {"keep", "  "}, {"mixed", "x"}};
  for (const Case& c : cases) EXPECT_EQ(Text(xml_FindByName(r, c.element)), c.text) << c.element;
  EXPECT_EQ(xml_GetError(), 0);
}

TEST(XmlDoc, NamesOfEveryKindOfNode) {
  Doc doc;
  ASSERT_EQ(xml_CreateAndAddPINode(doc.d, "app", "x=1"), 0);
  xml_CreateAndAddCommentNode(doc.d, "note");
  XmlNode* root = Elem(doc.d, doc.d, "xs:schema");
  Elem(doc.d, root, "Analogue.x", "t");
  xml_CreateAndAddCDATANode(doc.d, "c", root);
  EXPECT_EQ(xml_CreateAndAddAttributeNode(doc.d, "name", "v", root), 0);
  EXPECT_EQ(Name(doc.d), "#document");
  EXPECT_EQ(Name(xml_FirstChild(doc.d)), "app");
  EXPECT_EQ(Name(xml_NextSibling(xml_FirstChild(doc.d))), "#comment");
  EXPECT_EQ(Name(root), "xs:schema");
  EXPECT_EQ(Name(xml_FirstChild(root)), "Analogue.x");
  EXPECT_EQ(Name(xml_FirstChild(xml_FirstChild(root))), "#text");
  EXPECT_EQ(Name(xml_LastChild(root)), "#cdata-section");
  EXPECT_EQ(Name(xml_PreviousSibling(xml_LastChild(root))), "Analogue.x");
  EXPECT_EQ(Name(xml_getAttribute(root, "name")), "name");
  EXPECT_EQ(xml_getAttribute(root, "other"), nullptr);
  EXPECT_EQ(xml_NextSibling(doc.d), nullptr);
  EXPECT_EQ(xml_GetError(), 0);
  EXPECT_EQ(xml_ReleaseElement(doc.d, root), 0);
  EXPECT_EQ(xml_ReleaseElement(nullptr, root), 1);
  EXPECT_EQ(xml_ReleaseElement(doc.d, nullptr), 1);
}

// Every trap that would write a file no parser reads back goes through a failure path instead.
TEST(XmlDoc, ItemNamesThatAreXmlNames) {
  for (const char* name : {"Tag", "Analogue.ValueType", "_x", "a-b", "\xe9t\xe9", "HighAlarmLimit"})
    EXPECT_EQ(xml_IsName(name), 1) << name;
  for (const char* name : {"Com Port", "Analogue.Value Type", "1st", "a:b", "", "-a", ".a", "a\x01"})
    EXPECT_EQ(xml_IsName(name), 0) << name;
  EXPECT_EQ(xml_IsName(nullptr), 0);
}

TEST(XmlDoc, RefusedNamesTextsAndShapes) {
  struct Case {
    const char* what;
    int (*run)(XmlNode* doc, XmlNode* root);
    const char* message;
  } cases[] = {
      {"element name with blank", [](XmlNode* d, XmlNode*) { return xml_CreateElement(d, "Com Port") ? 0 : -1; },
       "xml_CreateElement('Com Port') failed 0x80004005"},
      {"empty element name", [](XmlNode* d, XmlNode*) { return xml_CreateElement(d, "") ? 0 : -1; },
       "xml_CreateElement('') failed 0x80004005"},
      {"replace with bad name",
       [](XmlNode* d, XmlNode* r) { return xml_ReplaceOrAppendElement(d, "1st", r) ? 0 : -1; },
       "xml_CreateElement('1st') failed 0x80004005"},
      {"attribute name", [](XmlNode* d, XmlNode* r) { return xml_CreateAndAddAttributeNode(d, "a b", "1", r); },
       "xml_CreateAndAddAttributeNode('a b','1') failed 0x80004005"},
      {"attribute control char",
       [](XmlNode* d, XmlNode* r) { return xml_CreateAndAddAttributeNode(d, "id", "1\x02", r); },
       "xml_CreateAndAddAttributeNode('id','1\x02') failed 0x80004005"},
      {"second root", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddElement(d, "Other", d) ? 0 : -1; },
       "xml_AppendChildToParent() failed 0x80004005"},
      {"text at document level", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddTextNode(d, "x", d); },
       "xml_CreateAndAddTextNode('x') failed 0x80004005"},
      {"child of a text node",
       [](XmlNode* d, XmlNode* r) {
         xml_CreateAndAddTextNode(d, "t", r);
         return xml_CreateAndAddElement(d, "e", xml_LastChild(r)) ? 0 : -1;
       },
       "xml_AppendChildToParent() failed 0x80004005"},
      {"element below itself", [](XmlNode*, XmlNode* r) { return xml_AppendChildToParent(r, r); },
       "xml_AppendChildToParent() failed 0x80004005"},
      {"comment with --", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddCommentNode(d, "a--b"); },
       "xml_CreateAndAddCommentNode('a--b') failed 0x80004005"},
      {"comment ending in -", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddCommentNode(d, "a-"); },
       "xml_CreateAndAddCommentNode('a-') failed 0x80004005"},
      {"cdata with ]]>", [](XmlNode* d, XmlNode* r) { return xml_CreateAndAddCDATANode(d, "a]]>b", r); },
       "xml_CreateAndAddCDATANode('a]]>b') failed 0x80004005"},
      {"cdata control char", [](XmlNode* d, XmlNode* r) { return xml_CreateAndAddCDATANode(d, "\x1b", r); },
       "xml_CreateAndAddCDATANode('\x1b') failed 0x80004005"},
      {"pi data with ?>", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddPINode(d, "app", "a?>b"); },
       "xml_CreateAndAddPINode('app','a?>b') failed 0x80004005"},
      {"pi target XML", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddPINode(d, "XML", "x"); },
       "xml_CreateAndAddPINode('XML','x') failed 0x80004005"},
      {"declaration unknown encoding",
       [](XmlNode* d, XmlNode*) { return xml_CreateAndAddPINode(d, "xml", "version='1.0' encoding='no-such'"); },
       "xml_CreateAndAddPINode('xml','version='1.0' encoding='no-such'') failed 0x80004005"},
      {"declaration unquoted", [](XmlNode* d, XmlNode*) { return xml_CreateAndAddPINode(d, "xml", "version=1.0"); },
       "xml_CreateAndAddPINode('xml','version=1.0') failed 0x80004005"},
      {"insert before control char",
       [](XmlNode* d, XmlNode* r) { return xml_InsertTextBefore(d, "\x01", xml_FirstChild(r)); },
       "xml_InsertBefore('\x01') failed 0x80004005"},
      {"insert before the root's sibling-less document",
       [](XmlNode* d, XmlNode*) { return xml_InsertTextBefore(d, "x", d); },
       "xml_InsertBefore('x') failed 0x80004005"},
      {"remove a non-child",
       [](XmlNode*, XmlNode* r) { return xml_RemoveChild(xml_FirstChild(r), r); },
       "xml_RemoveChild() failed 0x80070057"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Doc doc;
    XmlNode* root = Elem(doc.d, doc.d, "Configs");
    Elem(doc.d, root, "Config");
    ASSERT_EQ(xml_GetError(), 0);
    EXPECT_NE(c.run(doc.d, root), 0);
    EXPECT_LT(xml_GetError(), 0);
    EXPECT_EQ(std::string(xml_GetErrorText()), std::string(" - ") + c.message);
    // Whatever was refused, the tree still saves to a file that parses.
    xml_ClearError();
    std::string file = Path("refused.xml");
    ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
    EXPECT_TRUE(XmllintAccepts(file));
  }
}

TEST(XmlDoc, IllegalTextBecomesTheMarkerAndTheFileStillParses) {
  Doc doc;
  XmlNode* root = Elem(doc.d, doc.d, "Channels");
  XmlNode* tag = Elem(doc.d, root, "Tag");
  EXPECT_EQ(xml_CreateAndAddTextNode(doc.d, "AB\x01" "C", tag), 0);
  EXPECT_EQ(xml_GetError(), 0);
  XmlNode* desc = Elem(doc.d, root, "Desc", "tab\there\r\nand <&>");  // legal controls stay
  std::string file = Path("illegal.xml");
  ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
  EXPECT_TRUE(XmllintAccepts(file));
  Doc back;
  ASSERT_EQ(xml_Load(back.d, file.c_str()), 0);
  XmlNode* r = xml_GetRoot(back.d);
  EXPECT_EQ(Text(xml_FindByName(r, "Tag")), "**** Illegal Characters in output stream ****");
  EXPECT_EQ(Text(xml_FindByName(r, "Desc")), Text(desc));
}

// Narrow strings are ISO-8859-1: every byte 0x80-0xFF survives save and load, in text and in
// attributes; a file declared ISO-8859-1 reads into the same bytes; above U+00FF becomes '?'.
TEST(XmlDoc, Latin1RoundTripAndDeclaredEncodings) {
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
  std::string text(3000, 'x');
  text += high;
  std::string file = Path(std::string(150, 'p') + ".xml");  // paths are never cut
  {
    Doc doc;
    XmlNode* root = Elem(doc.d, doc.d, "Channels");
    XmlNode* ch = Elem(doc.d, root, "Channel");
    ASSERT_EQ(xml_CreateAndAddAttributeNode(doc.d, "desc", high.c_str(), ch), 0);
    ASSERT_EQ(xml_CreateAndAddTextNode(doc.d, text.c_str(), ch), 0);
    XmlNode* named = xml_CreateAndAddElement(doc.d, "Temp\xe9rature", root);  // a Latin-1 name
    ASSERT_NE(named, nullptr);
    ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
  }
  EXPECT_TRUE(XmllintAccepts(file));
  // python's expat decodes the file on its own: the text is the code points of the bytes.
  std::string py = Capture("python3 -c \"import sys,xml.etree.ElementTree as E;"
                           "r=E.parse(sys.argv[1]).getroot();"
                           "print(r[0].get('desc')==''.join(map(chr,range(128,256))), r[1].tag)\" '" +
                           file + "'");
  EXPECT_EQ(py, "True Temp\xc3\xa9rature\n");
  {
    Doc doc;
    ASSERT_EQ(xml_Load(doc.d, file.c_str()), 0) << xml_GetErrorText();
    XmlNode* ch = xml_FindByName(xml_GetRoot(doc.d), "Channel");
    EXPECT_EQ(Text(ch), text);
    EXPECT_EQ(Text(xml_getAttribute(ch, "desc")), high);
    EXPECT_NE(xml_FindByName(xml_GetRoot(doc.d), "Temp\xe9rature"), nullptr);
  }

  std::string latin = Path("latin1.xml");
  test_WriteFile(latin, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<u>\xb0" "C</u>");
  std::string wide = Path("wide.xml");
  test_WriteFile(wide, "<u>\xe2\x82\xac" "5 \xc2\xb0</u>");  // euro sign, degree sign in UTF-8
  Doc doc;
  ASSERT_EQ(xml_Load(doc.d, latin.c_str()), 0) << xml_GetErrorText();
  EXPECT_EQ(Text(xml_GetRoot(doc.d)), "\xb0" "C");
  // Saving keeps the declared encoding, and the file is read back the same by a third party.
  std::string resaved = Path("latin1_again.xml");
  ASSERT_EQ(xml_Save(doc.d, resaved.c_str()), 0);
  EXPECT_EQ(test_ReadFile(resaved), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<u>\xb0" "C</u>\n");
  ASSERT_EQ(xml_Load(doc.d, wide.c_str()), 0);
  EXPECT_EQ(Text(xml_GetRoot(doc.d)), "?5 \xb0");
}

// The "xml" processing instruction is the declaration: one declaration in the file, whatever
// the order of calls, and its encoding and standalone are honoured.
TEST(XmlDoc, XmlProcessingInstructionSetsTheDeclaration) {
  Doc doc;
  ASSERT_EQ(xml_CreateAndAddPINode(doc.d, "xml", "version='1.0' encoding='UTF-8'"), 0);
  xml_CreateAndAddCommentNode(doc.d, "Created Automatically by Corvelle.");
  XmlNode* root = Elem(doc.d, doc.d, "xs:schema");
  xml_CreateAndAddAttributeNode(doc.d, "xmlns:xs", "http://www.w3.org/2001/XMLSchema", root);
  ASSERT_EQ(xml_CreateAndAddPINode(doc.d, "xml", "version='1.0' encoding='ISO-8859-1' standalone='yes'"), 0);
  Elem(doc.d, root, "xs:element", "\xe9");
  EXPECT_EQ(xml_GetError(), 0);
  std::string file = Path("decl.xml");
  ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
  EXPECT_EQ(test_ReadFile(file),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n"
            "<!--Created Automatically by Corvelle.-->\n"
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element>\xe9</xs:element>"
            "</xs:schema>\n");
  EXPECT_TRUE(XmllintAccepts(file));
}

// Nothing outside the file is read: no external entity, no external DTD (its default
// attributes would show), and an internal entity stays a reference.
TEST(XmlDoc, LoadReadsNothingOutsideTheFile) {
  std::string secret = Path("secret.txt");
  test_WriteFile(secret, "SECRET<unclosed");  // parsing it at all would fail the load
  std::string dtd = Path("defaults.dtd");
  test_WriteFile(dtd, "<!ATTLIST Channel id CDATA \"7\">");
  std::string file = Path("entities.xml");
  test_WriteFile(file, "<!DOCTYPE Channels SYSTEM \"" + dtd + "\" [\n<!ENTITY e SYSTEM \"" + secret +
                           "\">\n<!ENTITY i \"inner\">\n]>\n<Channels><Channel><Tag>&e;</Tag>"
                           "<Desc>&i;</Desc></Channel></Channels>");
  Doc doc;
  ASSERT_EQ(xml_Load(doc.d, file.c_str()), 0) << xml_GetErrorText();
  XmlNode* ch = xml_FindByName(xml_GetRoot(doc.d), "Channel");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(xml_getAttribute(ch, "id"), nullptr);
  EXPECT_EQ(xml_FindByAttribute(xml_GetRoot(doc.d), "Channel", "id", "7"), nullptr);
  EXPECT_EQ(Text(xml_FindByName(ch, "Tag")), "");
  std::string out = Path("entities_again.xml");
  ASSERT_EQ(xml_Save(doc.d, out.c_str()), 0);
  std::string saved = test_ReadFile(out);
  EXPECT_EQ(saved.find("SECRET"), std::string::npos);
  EXPECT_NE(saved.find("<Tag>&e;</Tag>"), std::string::npos);
}

// A FIFO or a link in place of a document is refused without waiting in the open and without
// following the link.
TEST(XmlDoc, LoadRefusesWhatIsNoRegularFileWithoutWaiting) {
  std::string real = Path("real.xml");
  test_WriteFile(real, "<Channels><Channel id=\"1\"/></Channels>");
  std::string fifo = Path("fifo.xml"), link = Path("link.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, link}) {
    Doc doc;
    std::atomic<int> rc{1};
    std::atomic<bool> done{false};
    std::thread loader([&] {
      rc = xml_Load(doc.d, path.c_str());
      done = true;
    });
    // A loader still waiting after a generous bound is let go by the FIFO's other end.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool held = !done;
    if (held) close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
    loader.join();
    EXPECT_FALSE(held) << path;
    EXPECT_EQ(rc, xmlerr::ACCESS_DENIED) << path;
    EXPECT_EQ(xml_GetRoot(doc.d), nullptr) << path;
    EXPECT_NE(std::string(xml_GetErrorText()).find("Xml Load Failed (" + path + "), Not A Regular File"),
              std::string::npos)
        << xml_GetErrorText();
  }
}

// Text nodes are never merged away under the caller: every handle stays usable, and removed,
// replaced and never attached nodes are freed with the document (the sanitizer build checks
// both the use and the leak).
TEST(XmlDoc, NodeHandlesSurviveTextMergesRemovalAndReplacement) {
  Doc doc;
  XmlNode* root = Elem(doc.d, doc.d, "Config");
  XmlNode* a = Elem(doc.d, root, "a");
  ASSERT_EQ(xml_CreateAndAddTextNode(doc.d, "one", a), 0);
  XmlNode* t1 = xml_LastChild(a);
  ASSERT_EQ(xml_CreateAndAddTextNode(doc.d, "two", a), 0);
  XmlNode* t2 = xml_LastChild(a);
  ASSERT_EQ(xml_InsertTextBefore(doc.d, "zero", t1), 0);
  XmlNode* t0 = xml_FirstChild(a);
  EXPECT_NE(t0, t1);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(Text(a), "zero");
  EXPECT_EQ(xml_RemoveChild(a, t0), 0);
  EXPECT_EQ(Name(t0), "#text");
  EXPECT_EQ(Text(a), "one");
  EXPECT_EQ(xml_RemoveChild(a, t1), 0);
  EXPECT_EQ(xml_AppendChildToParent(t1, a), 0);  // a removed node can come back
  EXPECT_EQ(xml_PreviousSibling(t1), t2);

  // Replacement keeps the element's place; the replaced one stays readable.
  XmlNode* b = Elem(doc.d, root, "b", "old");
  Elem(doc.d, root, "c", "3");
  XmlNode* nb = xml_ReplaceOrAppendElement(doc.d, "b", root);
  ASSERT_NE(nb, nullptr);
  xml_CreateAndAddTextNode(doc.d, "new", nb);
  EXPECT_EQ(Text(b), "old");
  EXPECT_EQ(xml_NextSibling(a), nb);
  XmlNode* d = xml_ReplaceOrAppendElement(doc.d, "d", root);  // none there: appended
  EXPECT_EQ(xml_LastChild(root), d);
  // An attribute set twice is replaced in place.
  xml_CreateAndAddAttributeNode(doc.d, "id", "1", root);
  xml_CreateAndAddAttributeNode(doc.d, "kind", "ai", root);
  XmlNode* id1 = xml_getAttribute(root, "id");
  xml_CreateAndAddAttributeNode(doc.d, "id", "2", root);
  EXPECT_EQ(Text(id1), "1");
  xml_CreateElement(doc.d, "never_attached");
  EXPECT_EQ(xml_GetError(), 0);

  std::string file = Path("handles.xml");
  ASSERT_EQ(xml_Save(doc.d, file.c_str()), 0);
  EXPECT_EQ(test_ReadFile(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Config id=\"2\" kind=\"ai\"><a>twoone</a><b>new</b><c>3</c><d/></Config>\n");

  // A load replaces the tree; handles into the old tree stay valid until the document goes.
  std::string other = Path("other.xml");
  test_WriteFile(other, "<Other><x/></Other>");
  ASSERT_EQ(xml_Load(doc.d, other.c_str()), 0);
  EXPECT_EQ(Name(xml_GetRoot(doc.d)), "Other");
  EXPECT_EQ(Text(nb), "new");
  EXPECT_EQ(xml_FindByName(root, "c") != nullptr, true);
}

TEST(XmlDoc, IterateChanStopsAtTheMaximumAndFailsOnOtherNodes) {
  Doc doc;
  XmlNode* ch = Elem(doc.d, doc.d, "Channel");
  Elem(doc.d, ch, "Enable", "On");
  Elem(doc.d, ch, "Tag", "T1");
  Elem(doc.d, ch, "Description");
  XmlNameText pairs[3] = {};
  EXPECT_EQ(xml_IterateChan(ch, pairs, 2), 2);
  EXPECT_STREQ(pairs[1].name, "Tag");
  for (auto& p : pairs) free(p.name), free(p.text), p = {};
  EXPECT_EQ(xml_IterateChan(ch, pairs, 3), 3);
  EXPECT_STREQ(pairs[2].text, "");
  for (auto& p : pairs) free(p.name), free(p.text), p = {};
  xml_CreateAndAddTextNode(doc.d, "stray", ch);
  Elem(doc.d, ch, "After");
  XmlNameText more[5] = {};
  EXPECT_EQ(xml_IterateChan(ch, more, 5), -1);
  EXPECT_EQ(xml_GetError(), -1);
  EXPECT_STREQ(xml_GetErrorText(), " - xml_IterateChan() failed 0x0");
  EXPECT_STREQ(more[2].name, "Description");  // the pairs filled before stay the caller's
  for (auto& p : more) free(p.name), free(p.text);
}

std::vector<std::string> g_reports;
void Reporter(const char* server, int type, const char* text) {
  g_reports.push_back(std::string(server) + "|" + std::to_string(type) + "|" + text);
}

TEST(XmlDoc, ComposedTextAndReport) {
  EXPECT_STREQ(xml_GetErrorText(), " - ");
  xml_SetDevice("tarix_1");
  xml_SetContext("Creating Schema");
  xml_SetError(-1, "Invalid Pathname");
  EXPECT_STREQ(xml_GetErrorText(), "tarix_1Creating Schema - Invalid Pathname");
  xml_SetError(-2, nullptr);  // no text: the message stays
  EXPECT_EQ(xml_GetError(), -2);
  EXPECT_STREQ(xml_GetErrorText(), "tarix_1Creating Schema - Invalid Pathname");

  // Labels and message keep 255 characters each.
  std::string longtext(400, 'm');
  xml_SetDevice(longtext.c_str());
  xml_SetContext(longtext.c_str());
  xml_SetError(-1, longtext.c_str());
  EXPECT_EQ(std::string(xml_GetErrorText()),
            std::string(510, 'm') + " - " + std::string(255, 'm'));

  // Without a reporter the text stays in the state; with one it gets ".", type 1 and the text.
  xml_SetDevice("tarix_1");
  xml_SetContext("Dev/Proc Config");
  xml_SetError(-1, "<Config> tag not found");
  errno = 0;
  EXPECT_EQ(xml_ReportError(), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(os_GetLastError(), winerr::XML_PARSE_ERROR);
  EXPECT_TRUE(g_reports.empty());
  xml_SetEventLogReporter(Reporter);
  os_SetLastError(0);
  EXPECT_EQ(xml_ReportError(), -1);
  EXPECT_EQ(os_GetLastError(), 1465u);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0], ".|1|tarix_1Dev/Proc Config - <Config> tag not found");
  xml_SetEventLogReporter(nullptr);
}

TEST(XmlDoc, GetRootOfAnEmptyDocumentIsNotALatch) {
  Doc doc;
  EXPECT_EQ(xml_GetRoot(doc.d), nullptr);
  EXPECT_EQ(xml_GetError(), 1);
  EXPECT_STREQ(xml_GetErrorText(), " - No Root element found");
  EXPECT_NE(xml_CreateAndAddElement(doc.d, "Channels", doc.d), nullptr);
  EXPECT_EQ(xml_Load(nullptr, "x"), -1);
}

}  // namespace

// Looking up many names in one pass finds exactly what one look-up per name finds: local names
// under any prefix, a qualified name only with its prefix, the first of equal elements, Latin-1
// names, nothing for a missing one; a name that is no XML name fails with the same text.
TEST(XmlDoc, FindEachByNameFindsWhatFindByNameFinds) {
  std::string file = Path("each.xml");
  test_WriteFile(file,
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                 "<Channel xmlns=\"urn:d\" xmlns:p=\"urn:p\">"
                 "<Tag>A</Tag><p:Units>B</p:Units><Tag>C</Tag><Gain>D</Gain>"
                 "<Stra\xDF" "e>E</Stra\xDF" "e><!-- x --><Offset>F</Offset></Channel>\n");
  Doc doc;
  ASSERT_EQ(xml_Load(doc.d, file.c_str()), 0) << xml_GetErrorText();
  XmlNode* root = xml_GetRoot(doc.d);
  ASSERT_NE(root, nullptr);
  const char* names[] = {"Gain", "Units", "p:Units", "q:Units", "Tag", "Missing", "Stra\xDF" "e",
                         "Offset", "Tag", "Channel"};
  const int n = static_cast<int>(sizeof names / sizeof names[0]);
  XmlNameSet* set = xml_PrepareNames(names, n);
  ASSERT_NE(set, nullptr);
  std::vector<XmlNode*> found(n, reinterpret_cast<XmlNode*>(1));
  ASSERT_EQ(xml_FindEachByName(root, set, found.data()), 0);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(found[static_cast<size_t>(i)], xml_FindByName(root, names[i]));
  }
  EXPECT_EQ(Text(found[4]), "A");
  EXPECT_EQ(found[5], nullptr);
  EXPECT_EQ(xml_GetError(), 0);
  xml_ReleaseNames(set);

  const char* bad[] = {"Tag", "Channel[1]"};
  set = xml_PrepareNames(bad, 2);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(xml_FindEachByName(root, set, found.data()), -1);
  EXPECT_EQ(found[0], nullptr);
  EXPECT_EQ(std::string(xml_GetErrorText()), " - xml_FindByName('Channel[1]') failed 0x80004005");
  xml_ReleaseNames(set);
  xml_ClearError();
}
