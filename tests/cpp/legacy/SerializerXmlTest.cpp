// XML form of variant trees: documents read into trees, trees written and read back, escaping,
// the parameter lists of Load and Save, and malformed or hostile documents.
#include "legacy/CQxSerializerXMLString.h"
#include "legacy/CQxStringA.h"
#include "legacy/CQxVariant.h"
#include "legacy/CQxXMLAPI.h"

#include "legacy/VariantTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace KivLegacy;
using VariantTest::CapturedMessages;

namespace {

// The parse helpers wrap a body in these two strings and DocumentShapes compares the UTF-8 output
// of Save with them byte for byte, so a changed space or quote here changes what the writer is
// expected to produce.
const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">";
const std::string tail = "</variant>";

// Returns the reader's own code: 0 for a document that was read, -9 for one that was refused. The
// size is passed with the pointer, so an empty document and one with a NUL byte in the middle
// arrive at their true length.
int parse(const std::string& document, CQxVariant& out)
{
    return CQxSerializerXMLString::VariantFromXML_UTF8(out, document.data(), document.size());
}

int parseBody(const std::string& body, CQxVariant& out) { return parse(head + body + tail, out); }

// Save gets its destination as a parameter: a pointer variant whose name selects the output form.
// It writes through that pointer into the local string, which therefore has to outlive the call.
// EXPECT is used because ASSERT needs a function that returns void; after a failed Save the helper
// still returns what the string holds, and the caller's comparison fails as well.
std::string saveUtf8(const CQxVariant& tree)
{
    CQxStringA text;
    CQxVariant parameters;
    parameters.Append(CQxVariant(static_cast<void*>(&text), L"stringUTF8"));
    CQxSerializerXMLString serializer;
    EXPECT_EQ(serializer.Save(parameters, tree), 0);
    return text.ToStdString();
}

CQxStringW saveWide(const CQxVariant& tree)
{
    CQxStringW text;
    CQxVariant parameters;
    // The name "string" selects the wide form, which differs from the UTF-8 one in its byte order
    // mark, its declared encoding and the way doubles are written.
    parameters.Append(CQxVariant(static_cast<void*>(&text), L"string"));
    CQxSerializerXMLString serializer;
    EXPECT_EQ(serializer.Save(parameters, tree), 0);
    return text;
}

// The values sit where a narrower or sloppier form would lose them: -1LL << 40 does not fit 32
// bits, 1ULL << 63 does not fit a signed 64-bit integer, and the text has characters outside ASCII
// and outside the basic plane. 2.25 is exact in binary and needs two decimals, so it survives the
// fixed number of decimals in the wide form. A value such as 1.0/3 would not compare equal after
// that.
CQxVariant sampleTree()
{
    // Building from a run type already supplies the members x and y, so only their values are set
    // here.
    CQxVariant point(CQxVariantRunType("RQxIPoint"), L"pt");
    point[L"x"] = 3;
    point[L"y"] = -4;
    // The first byte is zero, so the array has to be handed over with its size and not as a
    // terminated string.
    const unsigned char raw[] = {0, 1, 2, 250, 255};
    return CQxVariant::CreateStruct(L"root", {CQxVariant(-5, L"i"), CQxVariant(7u, L"u"), CQxVariant(-1LL << 40, L"l"),
                                              CQxVariant(1ULL << 63, L"ul"), CQxVariant(2.25, L"d"),
                                              CQxVariant(true, L"b"), CQxVariant(L"text \u00e9\u20ac\U0001F600", L"s"),
                                              CQxVariant(CQxByteArray(raw, sizeof raw), L"bytes"), point,
                                              CQxVariant::CreateStruct(L"nested", {CQxVariant(L"deeper", L"s2")}),
                                              CQxVariant::CreateStruct(L"empty", {})});
}

} // namespace

TEST(SerializerXml, ScalarDocument)
{
    CQxVariant out;
    ASSERT_EQ(parseBody("<x runtype=\"qx_uint32\" value=\"7\"/>", out), 0);
    EXPECT_EQ(out.GetRunType(), "qx_uint32");
    EXPECT_EQ(out.GetName(), CQxStringW(L"x"));
    EXPECT_EQ(out.GetQx_uint32(), 7u);
    // Reading turned an undefined variant into a qx_uint32 although type changes were off for it,
    // so the reader has to lift the flag for its own work and put it back. LoadAndSaveParameters
    // checks the same with the flag on.
    EXPECT_FALSE(out.IsEnabledTypeChange()) << "the flag is restored";
}

// The value is decoded twice. The XML parser turns &#x0026; into an ampersand, which leaves
// a&#x003C;b" as the attribute value; the unescaping of strings then reads the reference that has
// appeared and gives a<b". With a single decoding the text would still contain &#x003C;.
TEST(SerializerXml, MissingRuntypeMeansAnUnescapedString)
{
    CQxVariant out;
    ASSERT_EQ(parseBody("<s value=\"a&#x0026;#x003C;b&#x0022;\"/>", out), 0);
    EXPECT_EQ(out.GetRunType(), "CQxStringW");
    EXPECT_EQ(out.GetCQxStringW(), CQxStringW(L"a<b\""));
}

// Case is ignored in the root's name and also in the attribute names version, runtype and value.
// What does matter is that the root is called variant and carries version 1.0: another version,
// another name or no version gives -9.
TEST(SerializerXml, RootIsMatchedWithoutRegardToCase)
{
    CapturedMessages messages;
    CQxVariant out;
    ASSERT_EQ(parse("<Variant VERSION=\"1.0\"><a RUNTYPE=\"qx_int32\" Value=\"3\"/></Variant>", out), 0);
    EXPECT_EQ(out.GetQx_int32(), 3);

    // The variant gets a defined value first, so the check for an undefined one shows that a
    // refused document wipes what was there before.
    out = 5;
    EXPECT_EQ(parse("<variant version=\"2.0\"><a runtype=\"qx_int32\" value=\"3\"/></variant>", out), -9);
    EXPECT_TRUE(messages.has(L"Error: structure of the data inside XML not valid"));
    EXPECT_FALSE(out.IsDefined());
    EXPECT_FALSE(out.IsEnabledTypeChange());

    // Without this the message left by the version 2.0 document would satisfy the next check even
    // if the wrong root name printed nothing.
    messages.clear();
    CQxVariant other(1);
    EXPECT_EQ(parse("<tree version=\"1.0\"><a runtype=\"qx_int32\" value=\"3\"/></tree>", other), -9);
    EXPECT_TRUE(messages.has(L"Error: structure of the data inside XML not valid"));
    EXPECT_FALSE(other.IsDefined());
    CQxVariant noVersion(1);
    EXPECT_EQ(parse("<variant><a runtype=\"qx_int32\" value=\"3\"/></variant>", noVersion), -9);
    EXPECT_FALSE(noVersion.IsDefined());
}

// For a registered record the run type fixes the members and their kinds, and the document only
// supplies values. Here x is declared double with 3.7 but stays a qx_int32 and becomes 3, y is
// absent and stays 0, and z is not a member and is dropped.
TEST(SerializerXml, RecordKeepsItsShape)
{
    CapturedMessages messages;
    CQxVariant out;
    ASSERT_EQ(parseBody("<p runtype=\"RQxIPoint\"><z runtype=\"qx_int32\" value=\"9\"/>"
                        "<x runtype=\"double\" value=\"3.7\"/></p>",
                        out),
              0);
    EXPECT_EQ(out.GetRunType(), "RQxIPoint");
    ASSERT_EQ(out.GetCount(), 2);
    EXPECT_EQ(out[L"x"].GetRunType(), "qx_int32") << "the member keeps its kind";
    EXPECT_EQ(out[L"x"].GetQx_int32(), 3);
    EXPECT_EQ(out[L"y"].GetQx_int32(), 0) << "a missing member keeps its default";
    EXPECT_EQ(out.SearchFixedOneLevel(L"z"), nullptr);
    EXPECT_TRUE(messages.empty()) << "undefined members are dropped silently";

    // An ignored member with content of its own is read and dropped as a whole.
    ASSERT_EQ(parseBody("<p runtype=\"RQxIPoint\"><junk runtype=\"Whatever\"><a value=\"1\"/><b runtype=\"RQxDPoint\">"
                        "<x runtype=\"double\" value=\"1\"/></b></junk><y runtype=\"qx_int32\" value=\"8\"/></p>",
                        out),
              0);
    // The count shows that neither junk nor the members nested in it were added to the point. That
    // y is read after it shows that the reader came back to the right level once the dropped
    // subtree ended.
    EXPECT_EQ(out.GetCount(), 2);
    EXPECT_EQ(out[L"y"].GetQx_int32(), 8);
}

// The second element is well formed, so it is passed over without an error and the return code
// stays 0.
TEST(SerializerXml, OnlyTheFirstDataElementIsRead)
{
    CQxVariant out;
    ASSERT_EQ(parseBody("<a runtype=\"qx_int32\" value=\"1\"/><b runtype=\"qx_int32\" value=\"2\"/>", out), 0);
    EXPECT_EQ(out.GetName(), CQxStringW(L"a"));
    EXPECT_EQ(out.GetQx_int32(), 1);
}

TEST(SerializerXml, ChildRuntypes)
{
    CQxVariant out;
    ASSERT_EQ(parseBody("<root runtype=\"NotRegistered\"><u runtype=\"unknown\"/><s value=\"v\"/>"
                        "<r runtype=\"RQxDSize\"><cy runtype=\"double\" value=\"2\"/></r>"
                        "<l runtype=\"SomethingElse\"><i runtype=\"qx_int64\" value=\"-12\"/></l></root>",
                        out),
              0);
    // A run type that is not registered falls back to a plain list, for the root as well as for
    // the nested l, so the children stay reachable by name.
    EXPECT_EQ(out.GetRunType(), "CQxListVariant");
    // The member with run type "unknown" counts as one of the four: it is kept under its name with
    // no value.
    ASSERT_EQ(out.GetCount(), 4);
    EXPECT_FALSE(out[L"u"].IsDefined());
    EXPECT_EQ(out[L"s"].GetCQxStringW(), CQxStringW(L"v"));
    EXPECT_EQ(out[L"r"].GetRunType(), "RQxDSize");
    EXPECT_EQ(out[L"r"][L"cy"].GetDouble(), 2.0);
    EXPECT_EQ(out[L"l"].GetRunType(), "CQxListVariant");
    EXPECT_EQ(out[L"l"][L"i"].GetQx_int64(), -12);

    // Starting from 3 shows that the read itself made the variant undefined. Unlike a refused
    // document, this one returns 0 and sets the name.
    CQxVariant undefinedRoot(3);
    ASSERT_EQ(parseBody("<nothing runtype=\"unknown\"/>", undefinedRoot), 0);
    EXPECT_FALSE(undefinedRoot.IsDefined());
    EXPECT_EQ(undefinedRoot.GetName(), CQxStringW(L"nothing"));
}

// The two forms format doubles differently: the wide one writes fifteen decimals, while the UTF-8
// one writes 0.1 in its short form. Expected documents therefore cannot be shared between them.
TEST(SerializerXml, WrittenDoublesInBothForms)
{
    const CQxVariant tenth(0.1, L"d");
    CQxStringW wide;
    CQxSerializerXMLString::VariantToXML(wide, tenth);
    EXPECT_EQ(wide, CQxStringW(L"<d runtype=\"double\" value=\"0.100000000000000\"/>"));
    CQxStringA narrow;
    CQxSerializerXMLString::VariantToXML_UTF8(narrow, tenth);
    EXPECT_EQ(narrow.ToStdString(), "<d runtype=\"double\" value=\"0.1\"/>");
}

TEST(SerializerXml, DocumentShapes)
{
    const CQxVariant tree = CQxVariant::CreateStruct(L"t", {CQxVariant(1, L"a")});
    EXPECT_EQ(saveUtf8(tree), head + "<t runtype=\"CQxListVariant\"><a runtype=\"qx_int32\" value=\"1\"/></t>" + tail);
    // The wide document opens with the byte order mark U+FEFF and declares UTF-16.
    const CQxStringW wide = saveWide(tree);
    EXPECT_EQ(wide, CQxStringW(L"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><variant version=\"1.0\">"
                               L"<t runtype=\"CQxListVariant\"><a runtype=\"qx_int32\" value=\"1\"/></t></variant>"));
    // VariantToXML adds to the text already in the target and writes the bare element, without the
    // declaration or the variant root that Save puts around it.
    CQxStringW appended(L"prefix");
    // The bytes ff fe are the bits 111111 111111 1110, padded to 111000 in the last group. That is
    // 63, 63 and 56 in Base64, hence //4 and one padding sign.
    CQxSerializerXMLString::VariantToXML(appended, CQxVariant(CQxByteArray("\xff\xfe", 2), L"b"));
    EXPECT_EQ(appended, CQxStringW(L"prefix<b runtype=\"CQxByteArray\" value=\"//4=\"/>"));
}

TEST(SerializerXml, TreesRoundTripInBothForms)
{
    const CQxVariant tree = sampleTree();
    CQxVariant fromUtf8;
    ASSERT_EQ(parse(saveUtf8(tree), fromUtf8), 0);
    EXPECT_EQ(fromUtf8, tree);
    // Name and record type are checked separately, so the test does not depend on the equality
    // operator covering them.
    EXPECT_EQ(fromUtf8.GetName(), CQxStringW(L"root"));
    EXPECT_EQ(fromUtf8[L"pt"].GetRunType(), "RQxIPoint");

    CQxVariant fromWide;
    // The text still starts with the byte order mark that Save wrote, so the reader has to accept
    // it.
    ASSERT_EQ(CQxSerializerXMLString::VariantFromXML(fromWide, saveWide(tree)), 0);
    EXPECT_EQ(fromWide, tree);
}

TEST(SerializerXml, EscapingRoundTrip)
{
    CQxStringW escaped;
    // Line breaks need a reference because an XML parser turns a raw one inside an attribute value
    // into a space. The references have four hexadecimal digits in the writer's own casing, 003C
    // but 000a, and the comparison is exact.
    CQxXMLAPI::ValidateXML_AttValue(L"q\"l<a&b\nc", escaped);
    EXPECT_EQ(escaped, CQxStringW(L"q&#x0022;l&#x003C;a&#x0026;b&#x000a;c"));
    // The target still holds the previous result, so this call also shows that the text is
    // replaced and not appended to. The characters > and ' pass through unescaped.
    CQxXMLAPI::ValidateXML_AttValue(L"r\r>'", escaped);
    EXPECT_EQ(escaped, CQxStringW(L"r&#x000d;>'"));
    // XML 1.0 does not allow this character even as a reference, as the &#1; case among the
    // malformed documents shows. It is written as a surrogate pair instead: the first unit is
    // 0xDB80 and the second is 0xDC00 plus the code, here 0xDC01.
    CQxXMLAPI::ValidateXML_AttValue(L"\x01", escaped);
    ASSERT_EQ(escaped.GetLength(), 2);
    EXPECT_EQ(escaped[0], wchar_t(0xDB80));
    EXPECT_EQ(escaped[1], wchar_t(0xDC01));

    // 0xDC1F minus 0xDC00 is 0x1F, so the first pair becomes that control character. The second
    // pair would mean a line feed, which is escaped as a reference and not as a pair, so it is
    // left as it stands.
    CQxStringW back(L"x\xDB80\xDC1Fy\xDB80\xDC0A&#x003C;&#x0026;");
    CQxXMLAPI::RevalidateXML_AttValue(back);
    EXPECT_EQ(back, CQxStringW(L"x\x1Fy\xDB80\xDC0A<&"));

    // The texts "&#" and "&#xZZ;" start like references but do not form one, so the second
    // decoding has to leave them alone.
    const wchar_t* texts[] = {
        L"quote \" less < amp & line\nfeed",
        L"control \x01\x02\x1f and tab\there",
        L"cr\r\nlf",
        L"ends with &",
        L"&#",
        L"&#65; stays a reference",
        L"&#xZZ; is no reference",
        L"\u00e9\u20ac\U0001F600 >'",
    };
    for (const wchar_t* text : texts) {
        const CQxVariant s(text, L"s");
        CQxVariant narrow;
        ASSERT_EQ(parse(saveUtf8(s), narrow), 0) << CQxStringW(text).GetUtf8();
        CQxVariant wide;
        ASSERT_EQ(CQxSerializerXMLString::VariantFromXML(wide, saveWide(s)), 0) << CQxStringW(text).GetUtf8();
        // Saving writes the ampersand as &#x0026;, the parser gives &#65; back, and the second
        // decoding reads that as the letter A. This text cannot come back unchanged, so it leaves
        // the loop before the comparisons below.
        if (std::wstring(text).find(L"&#65;") != std::wstring::npos) {
            // A character reference written by a caller is read as the character.
            EXPECT_EQ(narrow.GetCQxStringW(), CQxStringW(L"A stays a reference"));
            continue;
        }
        EXPECT_EQ(narrow.GetCQxStringW(), CQxStringW(text)) << CQxStringW(text).GetUtf8();
        EXPECT_EQ(wide.GetCQxStringW(), CQxStringW(text)) << CQxStringW(text).GetUtf8();
    }
}

TEST(SerializerXml, LoadAndSaveParameters)
{
    CQxSerializerXMLString serializer;
    IQxSerializer& base = serializer;
    const std::string document = head + "<v runtype=\"qx_int32\" value=\"11\"/>" + tail;

    CQxVariant out;
    // Parameters without a source give -4, whereas a source without its required length gives -9
    // below.
    EXPECT_EQ(base.Load(out, CQxVariant()), -4);
    CQxVariant noLength;
    noLength.Append(CQxVariant(static_cast<void*>(const_cast<char*>(document.data())), L"rawStringUTF8"));
    EXPECT_EQ(base.Load(out, noLength), -9);

    CQxVariant raw = noLength;
    raw.Append(CQxVariant(static_cast<qx_uint32>(document.size()), L"rawStringLen"));
    // With the flag on beforehand, the check after the load shows that the caller's setting is
    // kept and not simply switched off.
    out.EnableTypeChange(true);
    ASSERT_EQ(base.Load(out, raw), 0);
    EXPECT_EQ(out.GetQx_int32(), 11);
    EXPECT_TRUE(out.IsEnabledTypeChange());

    CQxStringA utf8(document.c_str());
    CQxVariant byString;
    byString.Append(CQxVariant(static_cast<void*>(&utf8), L"stringUTF8"));
    CQxVariant out2;
    ASSERT_EQ(base.Load(out2, byString), 0);
    EXPECT_EQ(out2.GetQx_int32(), 11);

    const CQxStringW wideDoc = saveWide(CQxVariant(L"wide", L"w"));
    CQxVariant byWide;
    byWide.Append(CQxVariant(static_cast<void*>(const_cast<CQxStringW*>(&wideDoc)), L"string"));
    CQxVariant out3;
    ASSERT_EQ(base.Load(out3, byWide), 0);
    EXPECT_EQ(out3.GetCQxStringW(), CQxStringW(L"wide"));

    CQxVariant byRawWide;
    byRawWide.Append(CQxVariant(static_cast<void*>(const_cast<wchar_t*>(wideDoc.GetString())), L"rawString"));
    CQxVariant out4;
    EXPECT_EQ(base.Load(out4, byRawWide), -9) << "the length must be present";
    // For the wide source the length counts characters, as GetLength returns them; for
    // rawStringUTF8 above it counts bytes. The parameter holds a bare pointer into wideDoc, which
    // has to stay unchanged until Load returns.
    byRawWide.Append(CQxVariant(static_cast<qx_uint32>(wideDoc.GetLength()), L"rawStringLen"));
    ASSERT_EQ(base.Load(out4, byRawWide), 0);
    EXPECT_EQ(out4.GetCQxStringW(), CQxStringW(L"wide"));

    CQxVariant noOutput;
    EXPECT_EQ(base.Save(noOutput, out4), -4);
}

TEST(SerializerXml, MalformedDocumentsFail)
{
    CapturedMessages messages;
    const std::string deep = [] {
        std::string body;
        for (int i = 0; i < 100000; ++i)
            body += "<n>";
        return head + body;
    }();
    // The tags are balanced, so the depth is the only reason to refuse this document. That holds
    // as long as MaxDataDepth is below 300.
    const std::string deepClosed = [] {
        std::string body;
        for (int i = 0; i < 300; ++i)
            body += "<n>";
        for (int i = 0; i < 300; ++i)
            body += "</n>";
        return head + body + tail;
    }();
    // Entity a has ten characters and each of the eight that follow repeats the one before it ten
    // times, so &i; stands for 10^9 characters in a document of less than a kilobyte. The reader
    // has to refuse it instead of building that value.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE variant [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
        "<variant version=\"1.0\"><s value=\"&i;\"/></variant>";
    struct Case {
        const char* what;
        // A std::string and not a C string, since one of the documents contains a NUL byte that
        // would cut it short.
        std::string document;
    } cases[] = {
        {"empty", ""},
        {"not xml", "hello"},
        {"truncated", head + "<a runtype=\"qx_int32\" value=\"1\"/"},
        {"unclosed root", head + "<a runtype=\"qx_int32\" value=\"1\"/>"},
        {"mismatched tags", head + "<a runtype=\"CQxListVariant\"></b>" + tail},
        {"unquoted attribute", head + "<a runtype=qx_int32/>" + tail},
        {"duplicate attribute", head + "<a value=\"1\" value=\"2\"/>" + tail},
        {"invalid UTF-8", head + "<a value=\"\xC3\x28\xFF\"/>" + tail},
        {"encoded surrogate", head + "<a value=\"\xED\xA0\x80\"/>" + tail},
        {"nul byte", head + std::string("<a value=\"x\0y\"/>", 17) + tail},
        {"bare ampersand", head + "<a value=\"a&b\"/>" + tail},
        {"reference to a control character", head + "<a value=\"&#1;\"/>" + tail},
        {"undefined entity", head + "<a value=\"&nope;\"/>" + tail},
        {"junk after the root", head + "<a value=\"1\"/>" + tail + "<more/>"},
        {"two roots", head + tail + head},
        {"deep unclosed nesting", deep},
        {"nesting beyond the limit", deepClosed},
        {"entity expansion", laughs},
    };
    for (const auto& c : cases) {
        // The flag is set off explicitly, so the check below proves for each kind of failure that
        // the reader puts it back on its way out.
        CQxVariant out(5);
        out.EnableTypeChange(false);
        EXPECT_EQ(parse(c.document, out), -9) << c.what;
        EXPECT_FALSE(out.IsEnabledTypeChange()) << c.what;
        CQxStringW trace;
        CQxVariant::Trace(trace, out); // whatever was built is a sound tree
    }
}

TEST(SerializerXml, HostileButWellFormedDocuments)
{
    // Nesting up to the limit is read.
    std::string body;
    for (int i = 0; i < CQxXMLAPI::MaxDataDepth; ++i)
        body += "<n runtype=\"CQxListVariant\">";
    for (int i = 0; i < CQxXMLAPI::MaxDataDepth; ++i)
        body += "</n>";
    CQxVariant nested;
    ASSERT_EQ(parseBody(body, nested), 0);
    int depth = 0;
    // The innermost list is empty, but its count of 0 still passes the test and is counted as a
    // level; the walk then stops at its missing first child. The variant root is not part of the
    // limit, since MaxDataDepth elements fit inside it.
    for (const CQxVariant* v = &nested; v && v->GetCount() >= 0; v = v->IndexPtr(0))
        ++depth;
    EXPECT_EQ(depth, CQxXMLAPI::MaxDataDepth);

    // A large attribute value is taken whole.
    const std::string big(4 << 20, 'z');
    CQxVariant large;
    // The value has 4 << 20, that is 4194304, characters. Each is one byte in UTF-8 and one wide
    // character, so the two lengths can be compared directly.
    ASSERT_EQ(parseBody("<s value=\"" + big + "\"/>", large), 0);
    EXPECT_EQ(large.GetCQxStringW().GetLength(), static_cast<int>(big.size()));

    // Values that do not scan leave the defaults; wrong kinds are read by the member's own form.
    CQxVariant odd;
    ASSERT_EQ(parseBody("<r runtype=\"RQxExperiment.RQxExpXYDiscrLoop\"><uiLargeImageRows runtype=\"qx_uint32\" "
                        "value=\"many\"/><bUseZ runtype=\"bool\" value=\"TRUE\"/><uiCount value=\"99999999999\"/></r>",
                        odd),
              0);
    // "many" is no number, so the member keeps its default of 1.
    EXPECT_EQ(odd[L"uiLargeImageRows"].GetQx_uint32(), 1u);
    EXPECT_FALSE(odd[L"bUseZ"].GetBool());
    // Seven is the record's own number of members; three elements were read into it and none was
    // added. The value for uiCount is larger than 32 bits can hold and does not make the read
    // fail.
    EXPECT_EQ(odd.GetCount(), 7);

    // An external entity is never fetched: the reference is skipped.
    CQxVariant external;
    ASSERT_EQ(parse("<?xml version=\"1.0\"?><!DOCTYPE variant [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                    "<variant version=\"1.0\"><l runtype=\"CQxListVariant\">&x;</l></variant>",
                    external),
              0);
    // The read succeeds with an empty list. A reference to a declared external entity in element
    // content is tolerated, while the undeclared &nope; in an attribute among the malformed
    // documents is refused.
    EXPECT_EQ(external.GetCount(), 0);

    // A wide document with a lone surrogate cannot be converted, so it is refused.
    CQxVariant lone;
    EXPECT_EQ(CQxSerializerXMLString::VariantFromXML(lone, L"<variant version=\"1.0\"><s value=\"\xD800\"/></variant>"),
              -9);
}
