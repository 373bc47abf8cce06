// The framework classes: string lists, pointer lists, component ownership, memory and file streams.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Mediora/Platform/Classes.h"
#include "MediaFixtures.h"

using namespace Mediora;

// TStringList ------------------------------------------------------------------

TEST(TStringList, SortedAddKeepsOrderCaseInsensitively)
{
  TStringList list;
  list.SetSorted(true);
  // The names arrive out of order and in mixed case, so the next check passes only if each Add
  // finds its own place.
  for (const char* s : {"delta", "Alpha", "charlie", "bravo", "_under"}) list.Add(s);
  // The underscore lies between the upper and lower case letters in ASCII. Its place after "delta"
  // shows that the comparison behaves as if letters were folded to upper case; folding to lower
  // case would put "_under" first.
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta", "_under"}));
  EXPECT_EQ(list.IndexOf("CHARLIE"), 2);
  EXPECT_EQ(list.IndexOf("echo"), -1);
  int index = -1;
  // "beta" belongs between "Alpha" at 0 and "bravo" at 1, so index comes back as 1 although the
  // result is false.
  EXPECT_FALSE(list.Find("beta", index));
  EXPECT_EQ(index, 1) << "Find gives the insertion point of a missing line";
}

TEST(TStringList, DuplicatesOfSortedList)
{
  struct Case {
    TDuplicates mode;
    std::vector<std::string> expected;
    bool raises;
  };
  // The fourth Add, "b", equals the stored "B" when case is ignored. dupIgnore and dupError must
  // leave the first spelling in place, while dupAccept puts the newcomer in front of its equal, so
  // index 1 is right in both modes that return.
  const Case cases[] = {
    {TDuplicates::dupIgnore, {"a", "B", "c"}, false},
    {TDuplicates::dupAccept, {"a", "b", "B", "c"}, false},
    {TDuplicates::dupError, {"a", "B", "c"}, true},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.Duplicates = c.mode;
    list.SetSorted(true);
    list.Add("c");
    list.Add("B");
    list.Add("a");
    if (c.raises) {
      EXPECT_THROW(list.Add("b"), EListError);
    } else {
      int at = list.Add("b");
      // An ignored duplicate reports where the existing line is.
      EXPECT_EQ(at, 1);
    }
    // This also runs after the throw, so a refused duplicate must leave the list unchanged.
    EXPECT_EQ(list.ToVector(), c.expected) << static_cast<int>(c.mode);
  }
}

TEST(TStringList, FindLandsOnFirstOfAcceptedDuplicates)
{
  TStringList list;
  list.Duplicates = TDuplicates::dupAccept;
  list.SetSorted(true);
  for (const char* s : {"x", "m", "m", "m", "a", "m"}) list.Add(s);
  int index = -1;
  // The sorted lines are a, m, m, m, m, x. A binary search may hit any of the four equal lines, so
  // Find has to go on to the first one, at 1.
  ASSERT_TRUE(list.Find("M", index));
  EXPECT_EQ(index, 1);
}

TEST(TStringList, CaseSensitiveSortingAndLookup)
{
  TStringList list;
  list.Add("b");
  list.Add("B");
  list.Add("a");
  list.SetCaseSensitive(true);
  // The lines were added unsorted, so switching sorting on must order what is already there. With
  // case counted, "B" comes before "a" because upper case letters have the lower codes.
  list.SetSorted(true);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(list.IndexOf("b"), 2);
  // Changing the case rule must sort the list again. In the old order B, a, b the line "a" stands
  // at 1; only after a new sort is it at 0.
  list.SetCaseSensitive(false);
  EXPECT_EQ(list.IndexOf("A"), 0);
}

TEST(TStringList, SortedListRefusesPositionalChanges)
{
  TStringList list;
  list.SetSorted(true);
  list.Add("a");
  // Position 0 is valid in a list of one line, so the error comes from the sorting and not from
  // the range.
  EXPECT_THROW(list.Insert(0, "z"), EListError);
  EXPECT_THROW(list.SetStrings(0, "z"), EListError);
}

TEST(TStringList, IndexErrorsNameTheIndex)
{
  TStringList list;
  list.Add("only");
  try {
    list.Strings(3);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message, "List index out of bounds (3)");
  }
  EXPECT_THROW(list.Delete(-1), EListError);
  // An index equal to Count is allowed for Insert and appends, although reading at that index
  // would be out of bounds.
  EXPECT_NO_THROW(list.Insert(1, "end"));
}

TEST(TStringList, Values)
{
  TStringList list;
  list.Add("Width=640");
  list.Add("novalue");
  list.Add("=orphan");
  list.Add("height=480=x");
  EXPECT_EQ(list.Values("WIDTH"), "640");
  // Only the first equals sign separates name from value; later ones belong to the value.
  EXPECT_EQ(list.Values("height"), "480=x");
  EXPECT_EQ(list.Values("novalue"), "");
  // A line without an equals sign has no name, whereas "=orphan" has an empty name and still
  // yields its value.
  EXPECT_EQ(list.Names(1), "");
  EXPECT_EQ(list.ValueFromIndex(2), "orphan");
  EXPECT_EQ(list.IndexOfName("Height"), 3);

  // The name is matched without regard to case, but the whole line is rewritten, so "Width" takes
  // the caller's spelling "width". A name that is not found, as "depth" below, gets a new line at
  // the end.
  list.SetValues("width", "1280");
  EXPECT_EQ(list.Strings(0), "width=1280");
  list.SetValues("depth", "8");
  EXPECT_EQ(list.Strings(list.Count() - 1), "depth=8");
  list.SetValues("width", "");
  EXPECT_EQ(list.IndexOfName("width"), -1) << "an empty value removes the line";
}

TEST(TStringList, TextJoinsAndSplitsLines)
{
  TStringList list;
  // CR LF counts as one break, a lone LF or CR as one each, and two breaks in a row keep the empty
  // line between them.
  list.SetText("one\r\ntwo\nthree\rfour\n\nsix");
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"one", "two", "three", "four", "", "six"}));
  list.SetText("a\nb\n");
  EXPECT_EQ(list.Count(), 2) << "a final line break adds no empty line";
  EXPECT_EQ(list.Text(), "a\nb\n");
  list.LineBreak = "\r\n";
  EXPECT_EQ(list.Text(), "a\r\nb\r\n");
  list.SetText("");
  EXPECT_EQ(list.Count(), 0);
}

TEST(TStringList, CommaTextQuotesWhereNeeded)
{
  TStringList list;
  list.Add("plain");
  list.Add("two words");
  list.Add("say \"hi\"");
  list.Add("a,b");
  list.Add("");
  // Blanks, quotes and commas force quoting, and an inner quote is doubled. The last line is empty
  // and shows only as the trailing comma.
  EXPECT_EQ(list.CommaText(), "plain,\"two words\",\"say \"\"hi\"\"\",\"a,b\",");
  TStringList single;
  single.Add("");
  // A lone empty line has no comma to betray it, so it is written as a pair of quotes.
  EXPECT_EQ(single.CommaText(), "\"\"");
}

TEST(TStringList, OwnedObjectsAreFreedOnDeleteAndClear)
{
  struct Tracked : TObject {
    explicit Tracked(int& n) : count(n) { ++count; }
    ~Tracked() override { --count; }
    int& count;
  };
  int alive = 0;
  {
    TStringList list;
    list.OwnsObjects = true;
    list.AddObject("a", new Tracked(alive));
    list.AddObject("b", new Tracked(alive));
    list.AddObject("c", new Tracked(alive));
    list.Delete(0);
    EXPECT_EQ(alive, 2);
    list.Clear();
    EXPECT_EQ(alive, 0);
    // This object is left in the list on purpose: the end of the block checks that the destructor
    // frees owned objects too.
    list.AddObject("d", new Tracked(alive));
  }
  EXPECT_EQ(alive, 0);

  TStringList borrowed;
  // This object lives on the stack, so a list that deleted it would corrupt the program.
  // OwnsObjects is left at its default here.
  Tracked keep(alive);
  borrowed.AddObject("k", &keep);
  borrowed.Clear();
  EXPECT_EQ(alive, 1) << "a list that does not own its objects leaves them alone";
}

TEST(TStringList, OnChangeFiresOncePerUpdateBlock)
{
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  list.Add("a");
  EXPECT_EQ(changes, 1);
  list.BeginUpdate();
  list.Add("b");
  list.Add("c");
  // Update blocks nest. The inner EndUpdate must stay silent, and only the outer one reports the
  // two additions and the deletion as a single change.
  list.BeginUpdate();
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changes, 1);
  list.EndUpdate();
  EXPECT_EQ(changes, 2);
  list.SetText("x\ny");
  EXPECT_EQ(changes, 3);
}

TEST(TStrings, AssignAndFilesRoundTrip)
{
  const std::string dir = MediaFixtures::TempDir("classes_strings");
  TStringList a;
  a.SetText("first\nsecond=2\nthird");
  a.SaveToFile(dir + "/list.txt");
  {
    std::ofstream bom(dir + "/bom.txt", std::ios::binary);
    // The escape \xBF ends at "k" because that is no hex digit; a key starting with a to f would
    // be swallowed by it.
    bom << "\xEF\xBB\xBFkey=value\r\nnext\r\n";
  }
  TStringList b;
  b.LoadFromFile(dir + "/list.txt");
  EXPECT_EQ(b.ToVector(), a.ToVector());
  b.LoadFromFile(dir + "/bom.txt");
  EXPECT_EQ(b.ToVector(), (std::vector<std::string>{"key=value", "next"}));

  TStringList c;
  c.Add("old");
  c.Assign(a);
  EXPECT_EQ(c.ToVector(), a.ToVector());
  c.AddStrings(b);
  EXPECT_EQ(c.Count(), 5);
}

// TList -------------------------------------------------------------------------

TEST(TList, PointerListOperations)
{
  int x = 1, y = 2, z = 3;
  TList list;
  list.Add(&x);
  list.Add(&y);
  list.Insert(0, &z);
  EXPECT_EQ(list.First(), &z);
  EXPECT_EQ(list.Last(), &y);
  EXPECT_EQ(list.IndexOf(&x), 1);
  // Remove returns the index the pointer had, or -1 when it is absent. The list goes from z, x, y
  // to z, y.
  EXPECT_EQ(list.Remove(&x), 1);
  EXPECT_EQ(list.Remove(&x), -1);
  list.Exchange(0, 1);
  EXPECT_EQ(list.Items(0), &y);
  EXPECT_THROW(list.Items(2), EListError);
  list.Clear();
  EXPECT_THROW(list.First(), EListError);
}

// TComponent --------------------------------------------------------------------

namespace {

// Records its own destruction, and whether it still had an owner at that moment. The log is held
// by reference, so it must be declared before the probes and outlive them.
struct Probe : TComponent {
  Probe(TComponent* owner, std::vector<std::string>& log, std::string name) : TComponent(owner), Log(log)
  {
    SetName(std::move(name));
  }
  ~Probe() override
  {
    Log.push_back(Name() + (Owner() ? " owned" : " free"));
  }
  std::vector<std::string>& Log;
};

} // namespace

TEST(TComponent, OwnerDestroysChildrenNewestFirst)
{
  std::vector<std::string> log;
  auto* root = new Probe(nullptr, log, "root");
  auto* a = new Probe(root, log, "a");
  new Probe(root, log, "b");
  new Probe(a, log, "a1");
  EXPECT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(root->Components(0), a);
  EXPECT_EQ(a->Owner(), root);
  // Deleting the root frees all four probes, which is why the others are never deleted here.
  delete root;
  // A component's own destructor runs before its children go, newest child
  // first, each already detached from its owner.
  EXPECT_EQ(log, (std::vector<std::string>{"root free", "b free", "a free", "a1 free"}));
}

TEST(TComponent, FreeingAChildDetachesItFromItsOwner)
{
  std::vector<std::string> log;
  Probe root(nullptr, log, "root");
  auto* a = new Probe(&root, log, "a");
  auto* b = new Probe(&root, log, "b");
  delete a;
  ASSERT_EQ(root.ComponentCount(), 1);
  EXPECT_EQ(root.Components(0), b);

  Probe other(nullptr, log, "other");
  // Inserting takes the component away from its former owner, otherwise both would try to free it.
  other.InsertComponent(b);
  EXPECT_EQ(root.ComponentCount(), 0) << "a component has one owner";
  EXPECT_EQ(b->Owner(), &other);
  other.RemoveComponent(b);
  EXPECT_EQ(b->Owner(), nullptr);
  // Without an owner nobody else frees the component, so the test has to.
  delete b;
}

TEST(TComponent, DesigningIsInheritedAndPropagated)
{
  std::vector<std::string> log;
  Probe root(nullptr, log, "root");
  root.SetDesigning(true);
  // The child is created after the flag was set and must pick it up from its owner; the later
  // reset must reach a child that already exists.
  auto* child = new Probe(&root, log, "child");
  EXPECT_TRUE(child->ComponentState().Contains(TComponentStateItem::csDesigning));
  root.SetDesigning(false);
  EXPECT_FALSE(child->ComponentState().Contains(TComponentStateItem::csDesigning));
}

// Streams -----------------------------------------------------------------------

TEST(TMemoryStream, ReadWriteSeekAndSize)
{
  TMemoryStream m;
  const char text[] = "0123456789";
  EXPECT_EQ(m.Write(text, 10), 10);
  EXPECT_EQ(m.Position(), 10);
  EXPECT_EQ(m.Seek(-4, TSeekOrigin::soEnd), 6);
  char buf[8] = {};
  EXPECT_EQ(m.Read(buf, 8), 4) << "a read stops at the end";
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(m.Read(buf, 8), 0);

  // Writing past the end grows the stream; the gap reads as zeros.
  m.SetPosition(12);
  m.WriteBuffer("X", 1);
  EXPECT_EQ(m.Size(), 13);
  m.SetPosition(10);
  m.ReadBuffer(buf, 3);
  // The length is given because the text starts with zero bytes, which would otherwise end it at
  // once.
  EXPECT_EQ(std::string(buf, 3), std::string("\0\0X", 3));

  m.SetSize(5);
  EXPECT_EQ(m.Position(), 5) << "shrinking moves a position past the end back";
  m.SetPosition(0);
  EXPECT_THROW(m.ReadBuffer(buf, 6), EStreamError);
  // EXPECT_THROW does not show the message, so the same failing read is repeated to check its
  // text.
  try {
    m.SetPosition(0);
    m.ReadBuffer(buf, 6);
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message, "Stream read error");
  }
}

TEST(TFileStream, FileRoundTripAndCopy)
{
  const std::string dir = MediaFixtures::TempDir("classes_file");
  const std::string path = dir + "/data.bin";
  std::vector<uint8_t> data(100000);
  // The factor 7 is odd, so the bytes run through all 256 values before they repeat, and shifted
  // or lost data shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  {
    TFileStream f(path, fmCreate);
    f.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(f.Size(), 100000);
    EXPECT_EQ(f.Position(), 100000) << "Size leaves the position where it was";
  }
  TMemoryStream m;
  m.LoadFromFile(path);
  ASSERT_EQ(m.Size(), 100000);
  EXPECT_EQ(std::memcmp(m.Memory(), data.data(), data.size()), 0);

  {
    TFileStream f(path, fmOpenReadWrite);
    f.Seek(10, TSeekOrigin::soBeginning);
    f.WriteBuffer("abc", 3);
    // The file keeps its first 20 bytes, including the three just written at 10 to 12.
    f.SetSize(20);
    EXPECT_EQ(f.Size(), 20);
  }
  TFileStream r(path, fmOpenRead);
  TMemoryStream copy;
  // A count of 0 asks for the whole source, here 20 bytes.
  EXPECT_EQ(copy.CopyFrom(r, 0), 20);
  ASSERT_EQ(copy.Size(), 20);
  EXPECT_EQ(std::string(static_cast<char*>(copy.Memory()) + 10, 3), "abc");

  r.SetPosition(18);
  TMemoryStream tail;
  // Only 2 of the 20 bytes remain after position 18.
  EXPECT_THROW(tail.CopyFrom(r, 5), EStreamError) << "fewer bytes than asked is a read error";
}

TEST(TFileStream, OpenErrorsCarryTheFrameworkTexts)
{
  const std::string dir = MediaFixtures::TempDir("classes_errors");
  try {
    TFileStream f(dir + "/missing.bin", fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message, "Cannot open file \"" + dir + "/missing.bin\". No such file or directory");
  }
  try {
    TFileStream f(dir + "/no/such/folder.bin", fmCreate);
    FAIL();
  } catch (const EFOpenError& e) {
    // Searching backwards from position 0 is a test for the prefix, so the system's own error text
    // after it is left open.
    EXPECT_EQ(e.Message.rfind("Cannot create file \"" + dir + "/no/such/folder.bin\". ", 0), 0u) << e.Message;
  }
  // POSIX lets open() succeed on a folder for reading, so this refusal cannot rest on a failed
  // open alone.
  EXPECT_THROW(TFileStream(dir, fmOpenRead), EFOpenError) << "a folder is no file";

  // A stream opened for reading cannot write.
  { TFileStream create(dir + "/ro.bin", fmCreate); }
  TFileStream ro(dir + "/ro.bin", fmOpenRead);
  try {
    ro.WriteBuffer("x", 1);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message, "Stream write error");
  }
}
