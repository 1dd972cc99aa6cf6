// vault_gen: writes a synthetic Obsidian vault for benchmarks.
//
//   vault_gen --notes N --seed S --out DIR     create DIR/raw (N notes) and an empty DIR/wiki
//   vault_gen --edit-one K --seed S --out DIR  append one paragraph to the K-th note of DIR/raw
//   ... --multilingual                         notes in eighteen languages and their scripts instead
//                                              (described further down, above MultilingualWriter)
//
// A generated vault looks like this:
//   DIR/raw/<area>/<year>/<title-slug>-<index>.md   ten subject areas (databases, cooking, ...),
//                                                   one folder per ~120 notes
//   DIR/wiki/                                       empty
// Each note is UTF-8 Markdown of about 1-21 KB (most 2-8 KB, a few over 8 KB so they span several
// 4000-byte windows): optional front matter ("tags:", "source:"), a level-1 title, level-2 (and some
// level-3) section headings, paragraphs of capitalised sentences ending in ". " (a few long enough
// that a window must be cut at a sentence end), bullet and numbered lists (some nested), fenced code
// with and without a language, [[Title]] and [[Title|alias]] wikilinks to other notes, Markdown
// links, inline #tags, and multi-byte text (accented Latin, Greek, CJK with "。", an emoji).
// Headings combine ~240 subjects with aspects, qualifiers and contexts, so a 10,000-note vault has
// about 20,000 distinct headings, many of them shared by several notes.
//
// The bytes depend only on (N, S, --multilingual), or for --edit-one on (K, S, --multilingual, the
// note's current size): the generator uses its own PRNG (xoshiro256** seeded by splitmix64) and
// integer arithmetic only, never the clock or the standard library's distributions, and writes
// files in index order. Without --multilingual the vaults are what they were before the flag.
// That holds for one compiler: a few expressions draw from the PRNG twice in an order the
// language leaves to the compiler, so a GCC and a Clang build write different (each
// deterministic) vaults; the benchmarks use the GCC build.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Words = std::span<const std::string_view>;

// Each draw advances one 256-bit state, so the number and order of draws are part of what a
// vault's bytes depend on: one more draw in a method changes everything the same stream produces
// after it. The writers hold the generator by reference, so draws made by a caller such as
// note_text() and by its writer interleave in a single stream.
class Rng {
 public:
  // splitmix() advances the by-value `seed` through its reference parameter, so the four words
  // come from four different counter values. Its mixing maps different counters to different
  // outputs, so at most one word can be zero, even for seed 0.
  explicit Rng(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix(seed);
  }
  // One independent stream per (seed, index, purpose).
  Rng(std::uint64_t seed, std::uint64_t index, std::uint64_t purpose)
      : Rng(seed ^ (index * 0xD1342543DE82EF95ULL) ^ (purpose * 0xA0761D6478BD642FULL)) {}

  // One step of xoshiro256**. The result is taken from the old state_[1], and `t` must also be
  // read before state_[1] is overwritten. The xor lines feed each other, so their order is part of
  // the algorithm: swapping two of them gives another sequence.
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Returns 0 to n - 1 and costs one draw. n must not be 0, because the remainder would be
  // undefined. The modulo favours small values by an amount that does not matter for ranges this
  // far below 2^64.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Both ends are included: between(3, 6) is 3 + below(4), so 3, 4, 5 or 6. lo must not exceed hi,
  // since the subtraction is unsigned and would wrap.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // Costs one draw whatever `p` is, even 0 (no chance) or 100 (certain), so tuning a percentage
  // does not by itself shift the draws of the call.
  bool percent(std::size_t p) { return below(100) < p; }
  // The list must not be empty. The returned view points into the list's own strings, so it stays
  // valid as long as the table does; the word tables here are static.
  std::string_view pick(Words words) { return words[below(words.size())]; }
  // Earlier words are likelier (the minimum of three draws), so headings repeat across notes.
  std::string_view pick_skewed(Words words) { return words[std::min({below(words.size()), below(words.size()), below(words.size())})]; }

 private:
  // k must lie between 1 and 63, because k = 0 would shift right by 64 bits, which is undefined.
  // The calls pass 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  // The splitmix64 step: moves the counter `x` on by a fixed odd amount, then scrambles a copy.
  // Nearby seeds, such as those of neighbouring note indexes, therefore give unrelated states.
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Must not become all zero, a state that xoshiro cannot leave. The seeding rules that out.
  std::uint64_t state_[4];
};

// An area's position is its number: it selects the block of kSubjects, is stored in
// NoteOutline::area and follows from the folder number in plan_notes(). The names go unchanged
// into folder names, tags and URLs, so they are lower-case ASCII without spaces.
constexpr std::string_view kAreas[] = {"databases", "systems", "cooking", "gardening", "music",
                                       "history",   "physics", "travel",  "finance",   "languages"};
constexpr std::size_t kAreaCount = std::size(kAreas);
// The block length that area_subjects() and plan_notes() multiply an area number by. Area 2 starts
// at entry 2 * 24 = 48.
constexpr std::size_t kSubjectsPerArea = 24;
// kSubjects[a * 24 .. a * 24 + 23] belong to kAreas[a].
constexpr std::string_view kSubjects[] = {
    "Query Planner", "B-Tree Index", "Write-Ahead Log", "Buffer Pool", "Join Ordering", "Isolation Level", "Schema Migration", "Connection Pool", "Vacuum Process", "Hash Index", "Materialized View", "Foreign Key", "Cost Estimator", "Page Cache", "Checkpointing", "Lock Manager", "Query Cache", "Column Store", "Row Store", "Bloom Filter", "Secondary Index", "Full-Text Search", "Replication Lag", "Bulk Loading",
    "Consensus Protocol", "Leader Election", "Vector Clock", "Gossip Protocol", "Service Mesh", "Load Balancer", "Circuit Breaker", "Rate Limiter", "Message Queue", "Event Sourcing", "Distributed Tracing", "Sharding Strategy", "Quorum Read", "Clock Skew", "Backpressure", "Retry Policy", "Idempotency Key", "Health Check", "Blue-Green Deployment", "Feature Flag", "Canary Release", "Container Scheduler", "Log Aggregation", "Incident Review",
    "Sourdough Starter", "Pan Sauce", "Knife Skills", "Braising", "Stock Making", "Fermented Hot Sauce", "Pie Crust", "Risotto", "Crème Brûlée", "Café au Lait", "Spice Blending", "Meal Prep", "Cast Iron Care", "Pasta Dough", "Bread Hydration", "Sous Vide", "Pickling Brine", "Ramen Broth", "Dumpling Folding", "Custard Base", "Smoke Point", "Emulsion", "Roast Chicken", "Tomato Sauce",
    "Companion Planting", "Compost Pile", "Seed Starting", "Raised Bed", "Drip Irrigation", "Soil pH", "Cover Crop", "Crop Rotation", "Pruning Schedule", "Tomato Blight", "Pollinator Garden", "Mulching", "Rainwater Harvest", "Herb Spiral", "Fruit Tree Grafting", "Greenhouse Ventilation", "Worm Bin", "Seed Saving", "Native Plants", "Potato Tower", "Frost Protection", "Garlic Planting", "Aphid Control", "Lawn Replacement",
    "Chord Voicing", "Modal Interchange", "Circle of Fifths", "Ear Training", "Sight Reading", "Rhythm Practice", "Scale Fingering", "Counterpoint", "Song Form", "Guitar Setup", "Piano Pedaling", "Home Recording", "Microphone Placement", "Mixing Bus", "Drum Groove", "Jazz Standard", "Bass Line", "Vocal Warmup", "Metronome Practice", "Improvisation", "Arrangement", "Music Theory", "Tuning System", "Performance Anxiety",
    "Roman Roads", "Silk Road Trade", "Printing Press", "Hanseatic League", "Byzantine Empire", "Meiji Restoration", "Industrial Revolution", "Ottoman Administration", "Medieval Guild", "Maritime Navigation", "Cold War Diplomacy", "Ancient Αθήνα", "Mongol Postal System", "Venetian Republic", "Colonial Cartography", "Plague Response", "Calendar Reform", "Library of Alexandria", "Tang Dynasty", "Renaissance Patronage", "Telegraph Network", "Railway Timekeeping", "Scientific Revolution", "Viking Settlement",
    "Harmonic Oscillator", "Entropy", "Special Relativity", "Quantum Tunneling", "Fluid Dynamics", "Heat Transfer", "Optics Bench", "Wave Interference", "Angular Momentum", "Electromagnetic Induction", "Semiconductor Physics", "Superconductivity", "Dark Matter", "Thermodynamic Cycle", "Lagrangian Mechanics", "Phase Transition", "Statistical Mechanics", "Spectroscopy", "Radioactive Decay", "Chaos Theory", "Crystal Lattice", "Plasma Physics", "Gravitational Waves", "Measurement Error",
    "Packing List", "Rail Pass", "Jet Lag", "Travel Insurance", "Hostel Booking", "Night Train", "Visa Application", "Budget Itinerary", "Hiking Trail", "Ferry Crossing", "Street Food", "Zürich Transit", "São Paulo Neighborhoods", "Kyoto Temples", "Lisbon Trams", "Airport Layover", "Currency Exchange", "Local SIM Card", "Language Phrasebook", "Road Trip", "Camping Gear", "Museum Pass", "Island Hopping", "Travel Journal",
    "Index Fund", "Emergency Fund", "Budget Spreadsheet", "Tax Bracket", "Retirement Account", "Compound Interest", "Asset Allocation", "Rebalancing", "Mortgage Refinance", "Credit Score", "Expense Tracking", "Dividend Reinvestment", "Inflation Hedge", "Insurance Policy", "Net Worth Tracker", "Debt Snowball", "Savings Rate", "Capital Gains", "Currency Risk", "Bond Ladder", "Estate Planning", "Side Income", "Subscription Audit", "Financial Goals",
    "Spaced Repetition", "Verb Conjugation", "Pronunciation Drill", "Ελληνικό Αλφάβητο", "Kanji Radicals", "Grammar Notebook", "Listening Practice", "Reading Journal", "Conversation Exchange", "False Friends", "Idiom Collection", "Vocabulary Deck", "Accent Marks", "Writing Prompt", "Shadowing Technique", "Immersion Plan", "Language Exchange", "Tone Practice", "Noun Gender", "Subjunctive Mood", "Loanwords", "Dictation", "Etymology", "Translation Exercise"};
// Checks the total only. A subject moved from one area's row to another still compiles, but shifts
// the entries between them into the wrong area.
static_assert(std::size(kSubjects) == kAreaCount * kSubjectsPerArea);

// Order matters here, because headings take their aspect with pick_skewed(). The smallest of three
// draws falls in the first half of a table with probability 1 - (1/2)^3 = 7/8, so the front
// entries are the ones that many notes share.
constexpr std::string_view kAspects[] = {
    "Basics", "Internals", "Pitfalls", "Benchmarks", "History", "Design Notes", "Best Practices", "Trade-offs", "Checklist", "Examples", "Configuration", "Failure Modes",
    "Open Questions", "Reading List", "Glossary", "Metrics", "Cost Model", "Testing", "Debugging", "Migration", "Tooling", "Alternatives", "Use Cases", "Limitations",
    "Safety", "Performance", "Maintenance", "Timeline", "Key Ideas", "Common Mistakes", "Rules of Thumb", "Experiments", "Worked Example", "Cheat Sheet", "Troubleshooting", "Variations",
    "Origins", "Terminology", "Measurements", "Schedule", "Budget", "Equipment", "Techniques", "Principles", "Case Study", "Lessons Learned", "Next Steps", "Field Notes",
    "Comparison", "Edge Cases", "Heuristics", "Workflow", "Setup", "Review", "Quick Reference", "Deep Dive", "Myths", "Evidence", "Sources", "Costs", "Risks", "Exercises",
    "Patterns", "Anti-patterns", "Vocabulary", "Milestones", "Assumptions", "Constraints", "Failure Stories", "Practice Log", "Summary", "Retrospective"};
// Put in front of a subject, so each has to read on into a noun phrase: "Notes on" gives "Notes on
// Pie Crust".
constexpr std::string_view kQualifiers[] = {"Notes on", "Introduction to", "A Field Guide to", "Lessons from", "Thoughts on", "Getting Started with", "Revisiting", "The Case for", "Understanding", "Rethinking", "Questions about", "Working with", "Patterns in", "Measuring", "Teaching", "Debugging"};
// Put after "<subject> in ", as in "Compost Pile in Winter", so an entry that needs an article
// brings its own.
constexpr std::string_view kContexts[] = {"Practice", "Theory", "Small Teams", "Production", "the Classroom", "Winter", "Summer", "Daily Life", "Emergencies", "the Long Run", "Europe", "Asia", "Older Systems", "Beginners", "Experts", "Tight Budgets", "Cold Climates", "Public Spaces", "Remote Work", "Retrospect"};

// One sentence form makes a plural by adding a bare "s", so a noun with an irregular plural would
// read wrongly there.
constexpr std::string_view kNouns[] = {"system", "reader", "design", "process", "budget", "recipe", "schedule", "sample", "model", "result", "layer", "draft", "pattern", "question", "measure", "archive", "record", "signal", "method", "routine", "tool", "habit", "estimate", "baseline", "constraint", "detail", "outcome", "surface", "margin", "threshold"};
// Third person singular, since the subject in front is a single noun, a topic or "It". list() also
// puts one after a link, as in "[[Pie Crust]] limits this."
constexpr std::string_view kVerbs[] = {"affects", "requires", "improves", "limits", "explains", "reveals", "simplifies", "shapes", "supports", "replaces", "protects", "changes", "hides", "measures", "follows", "extends", "weakens", "balances", "predicts", "delays", "clarifies", "organizes", "exposes", "anchors"};
constexpr std::string_view kAdjectives[] = {"careful", "simple", "fragile", "robust", "slow", "quick", "expensive", "cheap", "hidden", "obvious", "subtle", "stable", "noisy", "quiet", "modern", "classic", "narrow", "broad", "shared", "local", "early", "late", "common", "rare"};
constexpr std::string_view kOpeners[] = {"However", "In practice", "For example", "As a rule", "Over time", "In my experience", "At first", "Surprisingly", "Most of the time", "On balance", "In short", "Later"};
// Complete sentences with their own end marks. paragraph() adds just a space after one, and
// section() also uses them as quotations.
constexpr std::string_view kMultiByte[] = {
    "Le café était très animé près de la façade rénovée.", "Die Größe der Datei überraschte uns alle.",
    "Η βιβλιοθήκη οργανώνει τις σημειώσεις ανά θέμα.", "数据库的索引可以显著加快查询速度。",
    "これは日本語のメモです。", "Señor Muñoz explained the niño effect over a long lunch.",
    "Everything worked on the first try 🎉.", "Naïve estimates rarely survive a résumé review.",
    "明日は雨が降るかもしれません。", "今天的实验结果比预期更好。"};
// code() has a branch for each named language; a language added here without a branch gets the
// plain "name = number" body.
constexpr std::string_view kLanguages[] = {"python", "sql", "bash", "cpp", "json", ""};

// Makes text fit for file names, tags and URL paths: ASCII letters are lowered, and each run of
// other ASCII characters becomes one hyphen, with none at either end. "B-Tree Index" becomes
// "b-tree-index". Capitals outside ASCII stay as they are, so "Énergie solaire" becomes
// "Énergie-solaire". Text made of ASCII punctuation alone gives an empty result.
std::string slug(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool upper = c >= 'A' && c <= 'Z';
    // Bytes from 0x80 up are copied unchanged, which keeps UTF-8 sequences whole. It also keeps a
    // no-break space (C2 A0), which therefore does not turn into a hyphen as a plain space does.
    if (c >= 0x80 || upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(upper ? c - 'A' + 'a' : c);
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Turns a subject into a name for the code samples. The slug supplies lower case and hyphens; the
// hyphens become underscores, and the non-ASCII bytes are then dropped: "Crème Brûlée" goes
// through "crème-brûlée" to "crme_brle". "value" stands in when nothing is left.
std::string identifier(std::string_view text) {
  std::string out = slug(text);
  std::ranges::replace(out, '-', '_');
  std::erase_if(out, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return out.empty() ? "value" : out;
}

// Pads with zeros on the left and does not cut longer numbers: padded(42, 5) is "00042",
// padded(123456, 5) is "123456". The max() keeps the difference from going negative before it is
// converted to an unsigned length.
std::string padded(std::size_t n, int width) {
  std::string digits = std::to_string(n);
  return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') + digits;
}

// The plan of one note. The outlines of a whole vault are made before any text is written, so a
// note can name the title of a note with a higher index.
struct NoteOutline {
  // An index into kAreas in a plain vault, and into kNoteLanguages in a multilingual one.
  std::size_t area;
  // A view into one of the static subject tables, so copying or moving an outline leaves it valid.
  std::string_view subject;
  std::string title;
  fs::path path;  // relative to the vault root
};

// Writes the body of one note (or one appended paragraph) into `out`.
class NoteWriter {
 public:
  // Keeps references to `rng` and `notes`, so both must outlive the writer. `notes` may be empty,
  // as it is while titles are still being planned and when a single paragraph is appended; links
  // then name a subject instead of a note.
  NoteWriter(Rng& rng, std::size_t area, std::string_view subject, const std::vector<NoteOutline>& notes)
      : rng_(rng), area_(area), subject_(subject), notes_(notes) {}

  // The 24 entries of this area: for area 1, kSubjects[24] to kSubjects[47].
  Words area_subjects() const { return Words(kSubjects).subspan(area_ * kSubjectsPerArea, kSubjectsPerArea); }
  std::string_view area_subject() { return rng_.pick(area_subjects()); }
  // The note's own subject in 65 draws of 100, which keeps a note on its topic. The other 35
  // choose among the whole area, own subject included, so it really comes up about 66 times in
  // 100.
  std::string_view near_subject() { return rng_.percent(65) ? subject_ : area_subject(); }

  // A heading text: mostly "<subject> <aspect>", sometimes a comparison, a context or a qualifier.
  std::string heading(bool bare_aspect = true) {
    // One draw chooses the form: 55 in 100 subject and aspect, 12 a bare aspect, 12 a comparison,
    // 11 a context and 10 a qualifier.
    const std::size_t form = rng_.below(100);
    // Note titles are made with bare_aspect false. The twelve values that would give a bare
    // "Basics" then give the note's own subject with an aspect, so a title names at least one
    // subject. This test has to stand before the general one for the same range.
    if (!bare_aspect && form >= 55 && form < 67) return std::string(subject_) + " " + std::string(rng_.pick_skewed(kAspects));
    if (form < 55) return std::string(near_subject()) + " " + std::string(rng_.pick_skewed(kAspects));
    if (form < 67) return std::string(rng_.pick(kAspects));
    if (form < 79) return std::string(near_subject()) + " vs " + std::string(rng_.pick_skewed(area_subjects()));
    if (form < 90) return std::string(near_subject()) + " in " + std::string(rng_.pick_skewed(kContexts));
    return std::string(rng_.pick_skewed(kQualifiers)) + " " + std::string(near_subject());
  }

  void link() {
    // The percentage is drawn before the empty test, and both outcomes then take one more draw, so
    // this choice uses two draws with or without other notes. The chosen note can be the one being
    // written.
    std::string target = rng_.percent(75) && !notes_.empty() ? notes_[rng_.below(notes_.size())].title
                                                              : std::string(area_subject());
    out += "[[" + target;
    // Three links in ten get an alias; half of those aliases are the fixed "this note" and the
    // rest a random noun.
    if (rng_.percent(30)) out += "|" + std::string(rng_.percent(50) ? "this note" : rng_.pick(kNouns));
    out += "]]";
  }

  // Returns a tag without surrounding spaces, in four equally likely kinds: the area, a subject,
  // the two nested as in "#cooking/pan-sauce", or a status word. slug() keeps spaces out, because
  // a space would end the tag.
  std::string tag() {
    switch (rng_.below(4)) {
      case 0: return "#" + std::string(kAreas[area_]);
      case 1: return "#" + slug(near_subject());
      case 2: return "#" + std::string(kAreas[area_]) + "/" + slug(area_subject());
      default: return rng_.percent(50) ? "#todo" : "#review";
    }
  }

  // Appends one sentence with its full stop and nothing after it. Callers add the space or
  // newline, so the same method serves paragraphs, list items and nested items.
  void sentence() {
    const auto noun = [&] { return rng_.pick(kNouns); };
    const auto adj = [&] { return rng_.pick(kAdjectives); };
    const auto verb = [&] { return rng_.pick(kVerbs); };
    // The word tables hold string_views, which do not join to a std::string with "+", so each word
    // is copied into a string first.
    const auto w = [](std::string_view word) { return std::string(word); };
    std::string s;
    switch (rng_.below(9)) {
      case 0: s = "The " + w(adj()) + " " + w(noun()) + " " + w(verb()) + " the " + w(noun()) + " when the " + w(noun()) + " is " + w(adj()); break;
      case 1: s = w(near_subject()) + " " + w(verb()) + " one " + w(adj()) + " " + w(noun()) + " in most cases"; break;
      case 2: s = w(rng_.pick(kOpeners)) + ", the " + w(noun()) + " " + w(verb()) + " every " + w(adj()) + " " + w(noun()); break;
      case 3: s = "Every " + w(adj()) + " " + w(noun()) + " " + w(verb()) + " the " + w(noun()) + " of " + w(near_subject()); break;
      case 4: s = "Nobody expected the " + w(noun()) + " to be this " + w(adj()); break;
      case 5: s = "It " + w(verb()) + " the " + w(noun()) + ", so the " + w(noun()) + " stays " + w(adj()); break;
      case 6: s = "Keep the " + w(noun()) + " " + w(adj()) + " and the " + w(noun()) + " " + w(adj()) + " while testing " + w(near_subject()); break;
      case 7: s = "Two " + w(adj()) + " " + w(noun()) + "s later, the " + w(noun()) + " still " + w(verb()) + " everything"; break;
      default: s = "When " + w(near_subject()) + " " + w(verb()) + " the " + w(noun()) + ", write it down"; break;
    }
    out += s + ".";
  }

  // `sentences` counts turns of the loop, not sentences in the result: a turn may put a multi-byte
  // sentence in front of its own. The block ends with a blank line, which note_text() and
  // edit_one() count on when they trim the last newline.
  void paragraph(std::size_t sentences) {
    for (std::size_t i = 0; i < sentences; ++i) {
      if (i > 0) out += ' ';
      if (rng_.percent(6)) out += std::string(rng_.pick(kMultiByte)) + " ";
      // The second percentage is drawn only when the first fails, so wikilink sentences take 7% of
      // the turns, Markdown links 3% of the remaining 93%, and built sentences about 90%.
      if (rng_.percent(7)) {
        out += "See ";
        link();
        out += " for the background.";
      } else if (rng_.percent(3)) {
        out += "More at [the " + std::string(rng_.pick(kNouns)) + " notes](https://example.org/" +
               std::string(kAreas[area_]) + "/" + slug(near_subject()) + ").";
      } else {
        sentence();
      }
    }
    // The tag follows a space on the paragraph's last line, so its "#" does not stand at the start
    // of a line.
    if (rng_.percent(15)) out += " " + tag();
    out += "\n\n";
  }

  // Writes three to six items, each possibly with nested ones, and closes with a blank line so
  // that the next block does not continue the list.
  void list() {
    const bool numbered = rng_.percent(40);
    const std::size_t items = rng_.between(3, 6);
    for (std::size_t i = 1; i <= items; ++i) {
      out += numbered ? std::to_string(i) + ". " : "- ";
      // The comma operator makes the link and the words after it one statement, so the `else`
      // below still belongs to this `if`.
      if (rng_.percent(20)) link(), out += " " + std::string(rng_.pick(kVerbs)) + " this.";
      else sentence();
      out += '\n';
      if (rng_.percent(20)) {
        for (std::size_t j = rng_.between(1, 3); j > 0; --j) {
          // Nested items are indented to where the parent's text starts: three columns after "1. "
          // and two after "- ". With less, Markdown would read a nested item as another item of
          // the outer list.
          out += numbered ? "   - " : "  - ";
          sentence();
          out += '\n';
        }
      }
    }
    out += '\n';
  }

  // All three values are drawn before the language is looked at, so each kind of block uses the
  // same draws, even the shell sample, which has no place for the name.
  void code() {
    const std::string_view lang = rng_.pick(kLanguages);
    const std::string name = identifier(near_subject());
    const std::size_t n = rng_.between(10, 999);
    out += "```" + std::string(lang) + "\n";
    if (lang == "python") out += "# tune " + name + "\ndef update_" + name + "(items, limit=" + std::to_string(n) + "):\n    return sorted(items)[:limit]\n";
    else if (lang == "sql") out += "SELECT id, " + name + " FROM notes\nWHERE score > " + std::to_string(n) + "\nORDER BY id;\n";
    else if (lang == "bash") out += "# #not-a-tag inside code\nfor f in raw/*.md; do wc -c \"$f\"; done | sort -n | tail -" + std::to_string(n) + "\n";
    else if (lang == "cpp") out += "int " + name + "(int x) {\n  return x * " + std::to_string(n) + ";  // scaled\n}\n";
    else if (lang == "json") out += "{\"name\": \"" + name + "\", \"limit\": " + std::to_string(n) + "}\n";
    else out += name + " = " + std::to_string(n) + "\n" + name + " -> review\n";
    out += "```\n\n";
  }

  // `remaining` is what the note still lacks of its target size when the section starts. It is not
  // lowered as blocks are added, so a section can run well past it.
  void section(std::size_t remaining) {
    out += "## " + heading() + "\n\n";
    // Blocks are chosen independently. A level-3 heading can therefore be followed directly by
    // another one, or end the section with no text below it.
    for (std::size_t blocks = rng_.between(1, 4); blocks > 0; --blocks) {
      const std::size_t kind = rng_.below(100);
      // When too little remains for a long paragraph, values below 4 drop through to the next test
      // and give an ordinary one.
      if (kind < 4 && remaining > 7000) paragraph(rng_.between(60, 80));  // longer than a window
      else if (kind < 58) paragraph(rng_.between(3, 8));
      else if (kind < 78) list();
      else if (kind < 90) code();
      else if (kind < 95) out += "### " + std::string(rng_.pick(kAspects)) + "\n\n";
      else out += "> " + std::string(rng_.pick(kMultiByte)) + "\n\n";
    }
  }

  // Public because callers write to it directly: note_text() adds the front matter and title
  // itself, and its size decides when a note is finished.
  std::string out;

 private:
  Rng& rng_;
  std::size_t area_;
  std::string_view subject_;
  const std::vector<NoteOutline>& notes_;
};

// Purpose 2 gives the body its own stream, apart from purpose 1 in plan_notes(), so a change to
// how bodies are drawn leaves titles and paths as they were. The text still depends on the whole
// plan, because links pick from `notes`.
std::string note_text(std::uint64_t seed, std::size_t index, const NoteOutline& outline, const std::vector<NoteOutline>& notes) {
  Rng rng(seed, index, 2);
  NoteWriter w(rng, outline.area, outline.subject, notes);
  // Of 100 notes, about 8 aim for 1,100 to 2,000 bytes, 86 for 2,000 to 8,000 and 6 for 8,000 to
  // 20,000. The target is a lower bound: sections are added until it is reached, and the last one
  // may go past it.
  const std::size_t band = rng.below(100);
  const std::size_t target = band < 8 ? rng.between(1100, 2000) : band < 94 ? rng.between(2000, 8000) : rng.between(8000, 20000);
  // Front matter has to be the first thing in the file to count as such, so it is written before
  // the title.
  if (rng.percent(60)) {
    w.out += "---\ntags: [" + std::string(kAreas[outline.area]) + ", " + slug(outline.subject) + "]\n";
    if (rng.percent(70)) w.out += "source: https://example.org/" + std::string(kAreas[outline.area]) + "/" + std::to_string(index) + "\n";
    w.out += "---\n";
  }
  w.out += "# " + outline.title + "\n\n";
  w.paragraph(rng.between(2, 5));
  // The min() keeps the unsigned subtraction from wrapping: with a target of 1,100 and 1,300 bytes
  // already written it gives 0. The loop tests after the section, so even such a note gets one.
  do w.section(target - std::min(target, w.out.size()));
  while (w.out.size() < target);
  // Each block ends in two newlines, so removing one leaves a file that ends in exactly one.
  // edit_one() builds on that.
  w.out.pop_back();  // one newline at the end of the file
  return w.out;
}

// Fills the folders in turn rather than one after another. 250 notes need (250 + 119) / 120 = 3
// folders, and notes 0, 3, 6 and so on share the first. Because the folder count depends on
// `count`, the same index can land in another area in a vault of another size.
std::vector<NoteOutline> plan_notes(std::uint64_t seed, std::size_t count) {
  const std::size_t folders = std::max<std::size_t>(1, (count + 119) / 120);
  // Titles do not exist yet at this point, but the writer needs a vector to refer to. heading()
  // does not read it.
  const std::vector<NoteOutline> none;
  std::vector<NoteOutline> notes;
  notes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Rng rng(seed, i, 1);
    const std::size_t folder = i % folders;
    // The folder number gives both the area and the year: folder 13 is area 13 % 10 = 3,
    // gardening, in 2018 + 13 / 10 = 2019.
    NoteOutline outline{folder % kAreaCount, {}, {}, {}};
    outline.subject = kSubjects[outline.area * kSubjectsPerArea + rng.below(kSubjectsPerArea)];
    NoteWriter w(rng, outline.area, outline.subject, none);
    // About 15 titles in 100 are the bare subject, so longer vaults hold several notes with the
    // same title.
    outline.title = rng.percent(15) ? std::string(outline.subject) : w.heading(false);
    // The index in the file name keeps paths apart when two notes in a folder share a title.
    outline.path = fs::path("raw") / kAreas[outline.area] / std::to_string(2018 + folder / kAreaCount) /
                (slug(outline.title) + "-" + padded(i, 5) + ".md");
    notes.push_back(std::move(outline));
  }
  return notes;
}

// ---- multilingual vaults (--multilingual) ----
//
// Notes written in one of eighteen languages, as DIR/raw/<the language's own name>/<year>/<title
// slug>-<index>.md, of the same sizes as the plain notes; their title, headings and sentences are in
// its script (Arabic, Chinese, Japanese with kana and kanji, Thai
// without spaces between words, Hebrew, Russian, Ukrainian, Greek, Hindi, Bengali, Korean,
// Vietnamese, and Latin-script languages with diacritics), a few in decomposed (NFD) spelling.
// Some titles are a number in the language's frame ("第2章", "الفصل ٣", "บทที่ ๔"), a few headings
// are symbols or emoji only, notes 3, 1000, 1997, ... carry one heading over 255 bytes, and a tenth
// of the sections switch to another language. The text names other notes' titles in every Markdown
// form a vault holds: plain mentions, wikilinks, inline links and images, reference links with
// their definitions, single brackets without a definition ("the [Settings] pane"), besides
// autolinks, bare URLs, and fenced code whose lines start with "#".

struct Language {
  std::string_view code;     // for URLs and front matter
  std::string_view folder;   // the language's own name: the notes' folder under raw/
  std::string_view heading;  // a subject ({s}) and an aspect ({a}) made a heading
  std::string_view joiner;   // between two sentences
  std::string_view chapter;  // a numbered title ({n})
  // The fixed length of ten makes a digit table of any other length a compile error. number()
  // indexes it by digit value without a check.
  std::span<const std::string_view, 10> digits;
  // Some sentences have no {s}. A subject or link is drawn for them all the same, and fill() then
  // leaves its text out.
  Words subjects, aspects, sentences;  // sentences name a subject at {s}
};

// Entry i must be the digit i, because number() uses the digit's value as the index. This also
// holds for the tables in other scripts below.
constexpr std::string_view kAsciiDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::string_view kArabicIndicDigits[] = {"٠", "١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩"};
constexpr std::string_view kThaiDigits[] = {"๐", "๑", "๒", "๓", "๔", "๕", "๖", "๗", "๘", "๙"};
constexpr std::string_view kDevanagariDigits[] = {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९"};
constexpr std::string_view kBengaliDigits[] = {"০", "১", "২", "৩", "৪", "৫", "৬", "৭", "৮", "৯"};
constexpr std::string_view kFullwidthDigits[] = {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};

// Each language has three tables of this kind: topics for {s}, section themes for {a}, and whole
// sentences. Headings draw from the first two with a preference for the front entries, while
// sentences are picked evenly.
constexpr std::string_view kArSubjects[] = {"الذكاء الاصطناعي", "قواعد البيانات", "الطاقة الشمسية", "تاريخ الأندلس", "الخط العربي", "علم الفلك", "الزراعة المائية", "القهوة العربية", "الشبكات العصبية", "تعلم اللغات", "الرياضيات", "المدن القديمة"};
constexpr std::string_view kArAspects[] = {"مقدمة", "أساسيات", "أخطاء شائعة", "أمثلة", "ملاحظات", "مراجع", "تاريخ", "أسئلة مفتوحة", "خلاصة", "تجارب"};
// These carry their own end marks, so the writer puts just the language's joiner between two of
// them. The last one mixes scripts on purpose of content: a Latin acronym and Arabic-Indic digits
// inside right-to-left text.
constexpr std::string_view kArSentences[] = {
    "يعتمد {s} على فهم عميق للأساسيات.", "لاحظت أن {s} يتطلب صبرًا ووقتًا طويلًا.",
    "في التجربة الأخيرة كانت النتائج أفضل من المتوقع.", "هل يمكن تطبيق {s} في الحياة اليومية؟",
    "كتبت هذه الملاحظة بعد قراءة مقال طويل عن {s}.", "النقطة الأهم هي البدء بخطوات صغيرة.",
    "تختلف الآراء حول {s} اختلافًا كبيرًا.", "استخدمت SQL مع {s} في ٣ مشاريع خلال عام ٢٠٢٣."};

constexpr std::string_view kZhSubjects[] = {"机器学习", "数据库索引", "太阳能", "唐朝历史", "书法", "天文学", "水培种植", "茶文化", "神经网络", "语言学习", "线性代数", "古城保护"};
constexpr std::string_view kZhAspects[] = {"简介", "基础", "常见错误", "例子", "笔记", "参考资料", "历史", "未解决的问题", "总结", "实验"};
constexpr std::string_view kZhSentences[] = {
    "{s}需要扎实的基础知识。", "我发现{s}比想象中更难。", "上次的实验结果比预期更好。",
    "{s}在日常生活中有什么用处？", "读完一篇关于{s}的长文后，我写下了这些笔记。", "最重要的是从小步骤开始。",
    "关于{s}的观点差异很大。", "下周我会继续研究这个问题。"};

constexpr std::string_view kJaSubjects[] = {"機械学習", "データベース", "太陽光発電", "江戸時代", "書道", "天体観測", "水耕栽培", "抹茶", "ニューラルネットワーク", "日本語の文法", "ラーメン作り", "古い町並み"};
constexpr std::string_view kJaAspects[] = {"入門", "基本", "よくある間違い", "例", "メモ", "参考文献", "歴史", "未解決の問題", "まとめ", "実験"};
constexpr std::string_view kJaSentences[] = {
    "{s}にはしっかりした基礎が必要です。", "{s}は思ったよりずっと難しいと感じました。",
    "前回の実験では予想よりも良い結果が出ました。", "{s}は毎日の生活でどのように役立つのでしょうか？",
    "{s}についての長い記事を読んでから、このメモを書きました。", "大切なのは小さな一歩から始めることです。",
    "{s}についての意見は人によって大きく異なります。", "来週もう一度このテーマに戻ります。"};

constexpr std::string_view kThSubjects[] = {"การเรียนรู้ของเครื่อง", "ฐานข้อมูล", "พลังงานแสงอาทิตย์", "ประวัติศาสตร์อยุธยา", "อาหารไทย", "ดาราศาสตร์", "การปลูกผักไฮโดรโปนิกส์", "กาแฟ", "โครงข่ายประสาทเทียม", "การเรียนภาษา", "คณิตศาสตร์", "วัดโบราณ"};
constexpr std::string_view kThAspects[] = {"บทนำ", "พื้นฐาน", "ข้อผิดพลาดที่พบบ่อย", "ตัวอย่าง", "บันทึก", "เอกสารอ้างอิง", "ประวัติ", "คำถามที่ยังไม่มีคำตอบ", "สรุป", "การทดลอง"};
// These sentences end without a mark, so the space from the joiner is all that separates one from
// the next.
constexpr std::string_view kThSentences[] = {
    "{s}ต้องอาศัยความเข้าใจพื้นฐานที่ดี", "ฉันพบว่า{s}ยากกว่าที่คิดไว้มาก", "ผลการทดลองครั้งล่าสุดดีกว่าที่คาดไว้",
    "{s}มีประโยชน์อย่างไรในชีวิตประจำวัน", "ฉันเขียนบันทึกนี้หลังจากอ่านบทความยาวเกี่ยวกับ{s}",
    "สิ่งสำคัญที่สุดคือการเริ่มต้นจากก้าวเล็กๆ", "ความคิดเห็นเกี่ยวกับ{s}แตกต่างกันมาก",
    "สัปดาห์หน้าฉันจะกลับมาที่หัวข้อนี้อีกครั้ง"};

constexpr std::string_view kHeSubjects[] = {"למידת מכונה", "מסדי נתונים", "אנרגיה סולארית", "ההיסטוריה של ירושלים", "קליגרפיה", "אסטרונומיה", "גידול הידרופוני", "קפה", "רשתות נוירונים", "לימוד שפות", "אלגברה לינארית", "ערים עתיקות"};
constexpr std::string_view kHeAspects[] = {"מבוא", "יסודות", "טעויות נפוצות", "דוגמאות", "הערות", "מקורות", "היסטוריה", "שאלות פתוחות", "סיכום", "ניסויים"};
// In the second sentence the slot is attached to the letter before it. That works because fill()
// finds {s} anywhere, not just between spaces.
constexpr std::string_view kHeSentences[] = {
    "{s} דורש הבנה עמוקה של היסודות.", "גיליתי ש{s} קשה יותר ממה שחשבתי.", "תוצאות הניסוי האחרון היו טובות מהצפוי.",
    "איך {s} עוזר בחיי היומיום?", "כתבתי את ההערה הזאת אחרי שקראתי מאמר ארוך על {s}.",
    "הדבר החשוב ביותר הוא להתחיל בצעדים קטנים.", "הדעות על {s} שונות מאוד.", "אחזור לנושא הזה בשבוע הבא."};

constexpr std::string_view kRuSubjects[] = {"Машинное обучение", "Базы данных", "Солнечная энергия", "История Новгорода", "Каллиграфия", "Астрономия", "Гидропоника", "Чайная церемония", "Нейронные сети", "Изучение языков", "Линейная алгебра", "Старые города"};
constexpr std::string_view kRuAspects[] = {"Введение", "Основы", "Частые ошибки", "Примеры", "Заметки", "Источники", "История", "Открытые вопросы", "Итоги", "Эксперименты"};
constexpr std::string_view kRuSentences[] = {
    "{s} требует хорошего понимания основ.", "Оказалось, что {s} — это сложнее, чем я думал.",
    "Результаты последнего эксперимента оказались лучше ожидаемых.", "Как {s} помогает в повседневной жизни?",
    "Я написал эту заметку после длинной статьи про {s}.", "Главное — начинать с маленьких шагов.",
    "Мнения о теме «{s}» сильно расходятся.", "Вернусь к этой теме на следующей неделе."};

constexpr std::string_view kUkSubjects[] = {"Машинне навчання", "Бази даних", "Сонячна енергія", "Історія Києва", "Писанкарство", "Астрономія", "Гідропоніка", "Борщ", "Нейронні мережі", "Вивчення мов", "Лінійна алгебра", "Ґрунтознавство"};
constexpr std::string_view kUkAspects[] = {"Вступ", "Основи", "Типові помилки", "Приклади", "Нотатки", "Джерела", "Історія", "Відкриті питання", "Підсумки", "Експерименти"};
constexpr std::string_view kUkSentences[] = {
    "{s} вимагає доброго розуміння основ.", "Виявилося, що {s} — це складніше, ніж я думав.",
    "Результати останнього експерименту виявилися кращими, ніж очікувалося.", "Як {s} допомагає в повсякденному житті?",
    "Я написав цю нотатку після довгої статті про {s}.", "Найважливіше — починати з маленьких кроків.",
    "Думки щодо теми «{s}» дуже різняться.", "Повернуся до цієї теми наступного тижня, є ще питання."};

// The Greek question mark (U+037E) is not NFC: normalisation turns it into ";".
constexpr std::string_view kElSubjects[] = {"Μηχανική μάθηση", "Βάσεις δεδομένων", "Ηλιακή ενέργεια", "Ιστορία της Αθήνας", "Καλλιγραφία", "Αστρονομία", "Υδροπονία", "Ελληνικός καφές", "Νευρωνικά δίκτυα", "Εκμάθηση γλωσσών", "Γραμμική άλγεβρα", "Αρχαίες πόλεις"};
constexpr std::string_view kElAspects[] = {"Εισαγωγή", "Βασικά", "Συχνά λάθη", "Παραδείγματα", "Σημειώσεις", "Πηγές", "Ιστορία", "Ανοιχτά ερωτήματα", "Σύνοψη", "Πειράματα"};
// The question mark is written as its two bytes, since in the source it would look like a
// semicolon and would become one if the source text were normalised.
constexpr std::string_view kElSentences[] = {
    "Το θέμα {s} απαιτεί καλή κατανόηση των βασικών.", "Διαπίστωσα ότι το θέμα {s} είναι πιο δύσκολο απ' ό,τι νόμιζα.",
    "Τα αποτελέσματα του τελευταίου πειράματος ήταν καλύτερα από τα αναμενόμενα.",
    "Πώς βοηθά το θέμα {s} στην καθημερινή ζωή\xCD\xBE", "Έγραψα αυτή τη σημείωση μετά από ένα μεγάλο άρθρο για το θέμα {s}.",
    "Το πιο σημαντικό είναι να ξεκινάς με μικρά βήματα.", "Οι απόψεις για το θέμα {s} διαφέρουν πολύ.",
    "Θα επιστρέψω σε αυτό το θέμα την επόμενη εβδομάδα."};

constexpr std::string_view kHiSubjects[] = {"मशीन लर्निंग", "डेटाबेस", "सौर ऊर्जा", "मुग़ल इतिहास", "सुलेख", "खगोल विज्ञान", "हाइड्रोपोनिक खेती", "मसाला चाय", "न्यूरल नेटवर्क", "भाषा सीखना", "रैखिक बीजगणित", "प्राचीन नगर"};
constexpr std::string_view kHiAspects[] = {"परिचय", "मूल बातें", "आम गलतियाँ", "उदाहरण", "टिप्पणियाँ", "संदर्भ", "इतिहास", "खुले प्रश्न", "सारांश", "प्रयोग"};
constexpr std::string_view kHiSentences[] = {
    "{s} के लिए बुनियादी बातों की अच्छी समझ ज़रूरी है।", "मुझे लगा कि {s} सोच से कहीं ज़्यादा कठिन है।",
    "पिछले प्रयोग के नतीजे उम्मीद से बेहतर रहे।", "रोज़मर्रा की ज़िंदगी में {s} कैसे मदद करता है?",
    "{s} पर एक लंबा लेख पढ़ने के बाद मैंने यह नोट लिखा।", "सबसे ज़रूरी बात छोटे कदमों से शुरुआत करना है।",
    "{s} के बारे में राय बहुत अलग-अलग हैं।", "अगले हफ़्ते मैं इस विषय पर फिर लौटूँगा।"};

constexpr std::string_view kBnSubjects[] = {"মেশিন লার্নিং", "ডেটাবেস", "সৌরশক্তি", "বাংলার ইতিহাস", "হস্তলিপি", "জ্যোতির্বিজ্ঞান", "হাইড্রোপনিক চাষ", "চা", "নিউরাল নেটওয়ার্ক", "ভাষা শেখা", "রৈখিক বীজগণিত", "প্রাচীন শহর"};
constexpr std::string_view kBnAspects[] = {"ভূমিকা", "মৌলিক বিষয়", "সাধারণ ভুল", "উদাহরণ", "নোট", "তথ্যসূত্র", "ইতিহাস", "খোলা প্রশ্ন", "সারসংক্ষেপ", "পরীক্ষা"};
constexpr std::string_view kBnSentences[] = {
    "{s} বোঝার জন্য মৌলিক ধারণা পরিষ্কার থাকা দরকার।", "আমি দেখলাম {s} ভাবার চেয়ে অনেক কঠিন।",
    "শেষ পরীক্ষার ফলাফল প্রত্যাশার চেয়ে ভালো হয়েছে।", "দৈনন্দিন জীবনে {s} কীভাবে কাজে লাগে?",
    "{s} নিয়ে একটি দীর্ঘ প্রবন্ধ পড়ার পর আমি এই নোট লিখেছি।", "সবচেয়ে জরুরি হলো ছোট ছোট পদক্ষেপে শুরু করা।",
    "{s} নিয়ে মতামত খুবই ভিন্ন।", "আগামী সপ্তাহে আমি আবার এই বিষয়ে ফিরব।"};

constexpr std::string_view kKoSubjects[] = {"머신러닝", "데이터베이스", "태양광 발전", "조선 역사", "서예", "천문학", "수경 재배", "김치 담그기", "신경망", "언어 학습", "선형대수", "옛 도시"};
constexpr std::string_view kKoAspects[] = {"소개", "기초", "흔한 실수", "예제", "메모", "참고 자료", "역사", "열린 질문", "요약", "실험"};
constexpr std::string_view kKoSentences[] = {
    "{s}에는 탄탄한 기초가 필요합니다.", "{s}은 생각보다 훨씬 어려웠습니다.", "지난 실험 결과는 예상보다 좋았습니다.",
    "{s}은 일상생활에서 어떻게 도움이 될까요?", "{s}에 관한 긴 글을 읽고 이 메모를 썼습니다.",
    "가장 중요한 것은 작은 걸음부터 시작하는 것입니다.", "{s}에 대한 의견은 사람마다 매우 다릅니다.",
    "다음 주에 이 주제로 다시 돌아오겠습니다."};

// The last subject is the first one spelled decomposed (NFD), as notes pasted from macOS are.
constexpr std::string_view kViSubjects[] = {"Học máy", "Cơ sở dữ liệu", "Năng lượng mặt trời", "Lịch sử Huế", "Thư pháp", "Thiên văn học", "Trồng rau thủy canh", "Cà phê sữa đá", "Mạng nơ-ron", "Học ngoại ngữ", "Đại số tuyến tính", "Phố cổ Hội An", "Ho\xCC\xA3" "c ma\xCC\x81" "y"};
constexpr std::string_view kViAspects[] = {"Giới thiệu", "Cơ bản", "Lỗi thường gặp", "Ví dụ", "Ghi chú", "Tài liệu tham khảo", "Lịch sử", "Câu hỏi mở", "Tóm tắt", "Thí nghiệm"};
constexpr std::string_view kViSentences[] = {
    "{s} đòi hỏi hiểu biết vững chắc về những điều cơ bản.", "Tôi nhận ra {s} khó hơn mình tưởng rất nhiều.",
    "Kết quả thí nghiệm lần trước tốt hơn mong đợi.", "{s} giúp ích gì trong cuộc sống hằng ngày?",
    "Tôi viết ghi chú này sau khi đọc một bài dài về {s}.", "Điều quan trọng nhất là bắt đầu từ những bước nhỏ.",
    "Ý kiến về {s} rất khác nhau.", "Tuần sau tôi sẽ quay lại chủ đề này."};

// French headings put a no-break space before the colon; "Crème brûlée" comes twice, the second decomposed.
constexpr std::string_view kFrSubjects[] = {"Apprentissage automatique", "Bases de données", "Énergie solaire", "Histoire de Lyon", "Calligraphie", "Astronomie", "Culture hydroponique", "Crème brûlée", "Réseaux de neurones", "Apprentissage des langues", "Algèbre linéaire", "Villes anciennes", "Cre\xCC\x80" "me bru\xCC\x82" "le\xCC\x81" "e"};
constexpr std::string_view kFrAspects[] = {"Introduction", "Notions de base", "Erreurs fréquentes", "Exemples", "Notes", "Références", "Histoire", "Questions ouvertes", "Résumé", "Expériences"};
// The no-break space before the question mark is written as bytes because it cannot be told from a
// plain space in the source.
constexpr std::string_view kFrSentences[] = {
    "{s} exige une bonne compréhension des bases.", "J'ai découvert que {s} est bien plus difficile que prévu.",
    "Les résultats de la dernière expérience étaient meilleurs que prévu.", "À quoi sert {s} dans la vie quotidienne\xC2\xA0?",
    "J'ai écrit cette note après un long article sur {s}.", "L'essentiel est de commencer par de petits pas.",
    "Les avis sur {s} divergent beaucoup.", "Je reviendrai sur ce sujet la semaine prochaine."};

// The last entry is "Geschichte Münchens" again, with the ü as a plain u and a combining diaeresis
// (CC 88). It looks the same but differs in bytes, so titles and file names made from the two
// differ as well.
constexpr std::string_view kDeSubjects[] = {"Maschinelles Lernen", "Datenbanken", "Solarenergie", "Geschichte Münchens", "Kalligrafie", "Sternkunde", "Hydrokultur", "Apfelstrudel", "Neuronale Netze", "Sprachenlernen", "Lineare Algebra", "Straßenbahnen", "Geschichte Mu\xCC\x88" "nchens"};
constexpr std::string_view kDeAspects[] = {"Einführung", "Grundlagen", "Häufige Fehler", "Beispiele", "Notizen", "Quellen", "Geschichte", "Offene Fragen", "Zusammenfassung", "Experimente"};
constexpr std::string_view kDeSentences[] = {
    "{s} erfordert ein gutes Verständnis der Grundlagen.", "Ich habe gemerkt, dass {s} viel schwieriger ist als gedacht.",
    "Die Ergebnisse des letzten Experiments waren besser als erwartet.", "Wie hilft {s} im Alltag?",
    "Diese Notiz habe ich nach einem langen Artikel über {s} geschrieben.", "Am wichtigsten ist es, mit kleinen Schritten anzufangen.",
    "Die Meinungen über {s} gehen weit auseinander.", "Nächste Woche komme ich auf dieses Thema zurück."};

constexpr std::string_view kPlSubjects[] = {"Uczenie maszynowe", "Bazy danych", "Energia słoneczna", "Historia Gdańska", "Kaligrafia", "Astronomia", "Uprawa hydroponiczna", "Żurek", "Sieci neuronowe", "Nauka języków", "Algebra liniowa", "Stare miasta"};
constexpr std::string_view kPlAspects[] = {"Wprowadzenie", "Podstawy", "Częste błędy", "Przykłady", "Notatki", "Źródła", "Historia", "Otwarte pytania", "Podsumowanie", "Eksperymenty"};
constexpr std::string_view kPlSentences[] = {
    "{s} wymaga dobrego zrozumienia podstaw.", "Okazało się, że {s} to coś znacznie trudniejszego, niż myślałem.",
    "Wyniki ostatniego eksperymentu były lepsze od oczekiwanych.", "Jak {s} pomaga w codziennym życiu?",
    "Napisałem tę notatkę po długim artykule na temat {s}.", "Najważniejsze to zaczynać od małych kroków.",
    "Opinie na temat {s} bardzo się różnią.", "Wrócę do tego tematu w przyszłym tygodniu."};

constexpr std::string_view kEsSubjects[] = {"Aprendizaje automático", "Bases de datos", "Energía solar", "Historia de Sevilla", "Caligrafía", "Astronomía", "Cultivo hidropónico", "Paella valenciana", "Redes neuronales", "Aprendizaje de idiomas", "Álgebra lineal", "Ciudades antiguas"};
constexpr std::string_view kEsAspects[] = {"Introducción", "Conceptos básicos", "Errores comunes", "Ejemplos", "Notas", "Referencias", "Historia", "Preguntas abiertas", "Resumen", "Experimentos"};
constexpr std::string_view kEsSentences[] = {
    "{s} exige entender bien lo básico.", "Descubrí que {s} es mucho más difícil de lo que pensaba.",
    "Los resultados del último experimento fueron mejores de lo esperado.", "¿Para qué sirve {s} en la vida diaria?",
    "Escribí esta nota después de leer un artículo largo sobre {s}.", "Lo más importante es empezar con pasos pequeños.",
    "Las opiniones sobre {s} son muy distintas.", "Volveré a este tema la semana que viene."};

// Turkish: dotted capital İ and dotless ı, which case mapping does not round-trip.
constexpr std::string_view kTrSubjects[] = {"Makine öğrenmesi", "Veritabanları", "Güneş enerjisi", "İstanbul tarihi", "Hat sanatı", "Gökbilim", "Topraksız tarım", "Türk kahvesi", "Yapay sinir ağları", "Dil öğrenimi", "Doğrusal cebir", "Antik kentler"};
constexpr std::string_view kTrAspects[] = {"Giriş", "Temel bilgiler", "Sık yapılan hatalar", "Örnekler", "Notlar", "Kaynaklar", "Tarihçe", "Açık sorular", "Özet", "Deneyler"};
constexpr std::string_view kTrSentences[] = {
    "{s} için temel bilgileri iyi anlamak gerekir.", "{s} konusunun düşündüğümden çok daha zor olduğunu fark ettim.",
    "Son deneyin sonuçları beklenenden iyi çıktı.", "{s} günlük hayatta nasıl işe yarar?",
    "Bu notu {s} hakkında uzun bir makale okuduktan sonra yazdım.", "En önemlisi küçük adımlarla başlamak.",
    "{s} hakkındaki görüşler çok farklı.", "Gelecek hafta bu konuya geri döneceğim."};

constexpr std::string_view kCsSubjects[] = {"Strojové učení", "Databáze", "Solární energie", "Dějiny Prahy", "Kaligrafie", "Hvězdářství", "Hydroponie", "Svíčková", "Neuronové sítě", "Učení jazyků", "Lineární algebra", "Historická města"};
constexpr std::string_view kCsAspects[] = {"Úvod", "Základy", "Časté chyby", "Příklady", "Poznámky", "Zdroje", "Historie", "Otevřené otázky", "Shrnutí", "Pokusy"};
constexpr std::string_view kCsSentences[] = {
    "{s} vyžaduje dobré pochopení základů.", "Zjistil jsem, že {s} je mnohem těžší, než jsem čekal.",
    "Výsledky posledního pokusu byly lepší, než se čekalo.", "Jak pomáhá {s} v každodenním životě?",
    "Tuto poznámku jsem napsal po dlouhém článku na téma {s}.", "Nejdůležitější je začít malými kroky.",
    "Názory na {s} se velmi liší.", "K tomuto tématu se vrátím příští týden."};

// A row's position is the language number kept in NoteOutline::area and drawn with below(), so
// adding or moving a row changes multilingual vaults for existing seeds. The values are positional
// and follow the fields of Language. The heading pattern decides the word order: "{a}: {s}" puts
// the aspect first, "{s}{a}" joins the two without a space.
constexpr Language kNoteLanguages[] = {
    {"ar", "العربية", "{a}: {s}", " ", "الفصل {n}", kArabicIndicDigits, kArSubjects, kArAspects, kArSentences},
    {"zh", "中文", "{s}{a}", "", "第{n}章", kAsciiDigits, kZhSubjects, kZhAspects, kZhSentences},
    {"ja", "日本語", "{s}の{a}", "", "第{n}回", kFullwidthDigits, kJaSubjects, kJaAspects, kJaSentences},
    {"th", "ไทย", "{a}{s}", " ", "บทที่ {n}", kThaiDigits, kThSubjects, kThAspects, kThSentences},
    {"he", "עברית", "{a}: {s}", " ", "פרק {n}", kAsciiDigits, kHeSubjects, kHeAspects, kHeSentences},
    {"ru", "Русский", "{s}: {a}", " ", "№ {n}", kAsciiDigits, kRuSubjects, kRuAspects, kRuSentences},
    {"uk", "Українська", "{s}: {a}", " ", "Розділ {n}", kAsciiDigits, kUkSubjects, kUkAspects, kUkSentences},
    {"el", "Ελληνικά", "{s}: {a}", " ", "Κεφάλαιο {n}", kAsciiDigits, kElSubjects, kElAspects, kElSentences},
    {"hi", "हिन्दी", "{s}: {a}", " ", "अध्याय {n}", kDevanagariDigits, kHiSubjects, kHiAspects, kHiSentences},
    {"bn", "বাংলা", "{s}: {a}", " ", "অধ্যায় {n}", kBengaliDigits, kBnSubjects, kBnAspects, kBnSentences},
    {"ko", "한국어", "{s} {a}", " ", "제{n}장", kAsciiDigits, kKoSubjects, kKoAspects, kKoSentences},
    {"vi", "Tiếng Việt", "{s}: {a}", " ", "Chương {n}", kAsciiDigits, kViSubjects, kViAspects, kViSentences},
    {"fr", "Français", "{s}\xC2\xA0: {a}", " ", "Chapitre {n}", kAsciiDigits, kFrSubjects, kFrAspects, kFrSentences},
    {"de", "Deutsch", "{s}: {a}", " ", "Kapitel {n}", kAsciiDigits, kDeSubjects, kDeAspects, kDeSentences},
    {"pl", "Polski", "{s}: {a}", " ", "Rozdział {n}", kAsciiDigits, kPlSubjects, kPlAspects, kPlSentences},
    {"es", "Español", "{s}: {a}", " ", "Capítulo {n}", kAsciiDigits, kEsSubjects, kEsAspects, kEsSentences},
    {"tr", "Türkçe", "{s}: {a}", " ", "Bölüm {n}", kAsciiDigits, kTrSubjects, kTrAspects, kTrSentences},
    {"cs", "Čeština", "{s}: {a}", " ", "Kapitola {n}", kAsciiDigits, kCsSubjects, kCsAspects, kCsSentences},
};
constexpr std::size_t kNoteLanguageCount = std::size(kNoteLanguages);

// Headings without a letter or a digit: emoji (one with a variation selector, one a ZWJ sequence,
// flags) and symbols.
constexpr std::string_view kSymbolHeadings[] = {"💡", "🌱🌿🍃", "⭐⭐⭐", "→ ← ↔", "✅ ❌", "❤\xEF\xB8\x8F",
                                                "👩\xE2\x80\x8D💻", "🇯🇵 🇹🇭", "※ ※ ※", "♪♫", "🎉"};

// `pattern` with {s}, {a} and {n} replaced.
std::string fill(std::string_view pattern, std::string_view s, std::string_view a = {}, std::string_view n = {}) {
  std::string out;
  // Works in a single pass and does not scan inserted text again, so a title that happened to
  // contain "{a}" would come out as it is. Other bytes are copied one by one, which keeps
  // multi-byte characters whole.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string_view rest = pattern.substr(i);
    // A placeholder is three bytes long: two are skipped here and the third by the loop's own
    // step.
    if (rest.starts_with("{s}")) out += s, i += 2;
    else if (rest.starts_with("{a}")) out += a, i += 2;
    else if (rest.starts_with("{n}")) out += n, i += 2;
    else out += pattern[i];
  }
  return out;
}

// Keeps the characters that URLs leave unreserved and writes every other byte as "%" and two hex
// digits, so a multi-byte character takes several groups: "Crème" becomes "Cr%C3%A8me".
std::string percent_encoded(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the unsigned type, a byte from 0x80 up could be negative, and shifting it would give
    // an index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
    else out += '%', out += kHex[c >> 4], out += kHex[c & 15];
  }
  return out;
}

// Spaces (and no-break spaces) as underscores, the way wiki URLs spell titles.
std::string underscored(std::string_view text) {
  std::string out;
  // Other characters are copied raw, so the URL keeps its native script, unlike one from
  // percent_encoded(). A no-break space is two bytes, so its branch steps over the second one
  // itself.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') out += '_';
    else if (text.substr(i).starts_with("\xC2\xA0")) out += '_', ++i;
    else out += text[i];
  }
  return out;
}

// Writes the body of one multilingual note (or one appended paragraph) into `out`.
class MultilingualWriter {
 public:
  // The writer starts in the note's own language. `rng` and `notes` are kept by reference and must
  // outlive it; `notes` may be empty.
  MultilingualWriter(Rng& rng, std::size_t language, std::string_view subject, const std::vector<NoteOutline>& notes)
      : rng_(rng), own_(language), current_(language), subject_(subject), notes_(notes) {}

  // Follows current_, not own_, so that switching the one member in section() changes the words,
  // digits, joiner and URLs of the methods that ask for the language.
  const Language& lang() const { return kNoteLanguages[current_]; }
  std::string_view near_subject() {
    // Inside a section in another language the note's own subject would be in the wrong script, so
    // a subject of that language is used instead. The language test comes first, so no percentage
    // is drawn in that case.
    return current_ == own_ && rng_.percent(65) ? subject_ : rng_.pick_skewed(lang().subjects);
  }

  // `n` in the language's digits.
  std::string number(std::size_t n) const {
    // Replaces the decimal digits one at a time, keeping their order: 12 with the Arabic-Indic
    // table gives "١٢", with the ASCII table "12".
    std::string written;
    for (const char digit : std::to_string(n)) written += lang().digits[static_cast<std::size_t>(digit - '0')];
    return written;
  }
  // The number is drawn from 1 to 12, so one-digit and two-digit chapters both occur; for French,
  // 7 gives "Chapitre 7".
  std::string chapter() { return fill(lang().chapter, {}, {}, number(rng_.between(1, 12))); }

  std::string title() {
    // Of 100 titles, 15 are the bare subject, 6 a numbered chapter and 79 subject with aspect. All
    // but the chapters name the note's own subject.
    const std::size_t form = rng_.below(100);
    if (form < 15) return std::string(subject_);
    if (form < 21) return chapter();
    return fill(lang().heading, subject_, rng_.pick_skewed(lang().aspects));
  }

  std::string heading() {
    // Of 100 headings, 1 is symbols, 4 are chapters, 5 a bare aspect, 7 a bare subject, 7 come
    // from a freely drawn language and 76 pair a subject with an aspect.
    const std::size_t form = rng_.below(100);
    if (form < 1) return std::string(rng_.pick(kSymbolHeadings));
    if (form < 5) return chapter();
    if (form < 10) return std::string(rng_.pick_skewed(lang().aspects));
    if (form < 17) return std::string(near_subject());
    if (form < 24) {  // a heading in another language
      const Language& other = kNoteLanguages[rng_.below(kNoteLanguageCount)];
      // The subject is drawn in a statement of its own, so its draw comes before the aspect's.
      // Both written as arguments of one call would leave the order to the compiler.
      const std::string_view subject = rng_.pick_skewed(other.subjects);
      return fill(other.heading, subject, rng_.pick_skewed(other.aspects));
    }
    const std::string_view subject = near_subject();
    return fill(lang().heading, subject, rng_.pick_skewed(lang().aspects));
  }

  // One sentence of the language naming `subject`.
  std::string say() {
    // Names a plain subject where sentence() may put a link, so the result has no Markdown and
    // queues no reference definition. That makes it usable in headings, quotations and code
    // comments.
    const std::string_view pattern = rng_.pick(lang().sentences);
    return fill(pattern, near_subject());
  }

  // Sentences of the language until the text is over 280 bytes: a heading no file name could hold.
  std::string long_heading() {
    std::string h;
    // The length is counted in bytes, so scripts with three-byte characters get there with fewer
    // sentences. At more than 280 bytes the heading is over the 255 that common file systems allow
    // for one name.
    while (h.size() <= 280) {
      if (!h.empty()) h += lang().joiner;
      h += say();
    }
    return h;
  }

  std::string other_title() {
    // Both branches take one draw. With notes to choose from, the title may be in any language and
    // may be that of the note itself.
    return notes_.empty() ? std::string(rng_.pick(lang().subjects)) : notes_[rng_.below(notes_.size())].title;
  }

  std::string url(std::string_view title) {
    const std::string code(lang().code);
    // Four equally likely shapes: a number, a wiki page with the title in raw script, a query with
    // the title percent-encoded, and a path with a fragment. A link checker or parser thus meets
    // both encoded and unencoded non-ASCII URLs.
    switch (rng_.below(4)) {
      case 0: return "https://example.org/" + code + "/" + std::to_string(rng_.between(1, 999));
      case 1: return "https://" + code + ".wikipedia.org/wiki/" + underscored(title);
      case 2: return "https://example.org/search?q=" + percent_encoded(title) + "&lang=" + code;
      default: return "https://example.org/notes/" + slug(title) + "#" + slug(rng_.pick(lang().aspects));
    }
  }

  // Returns an image in one of two forms, the second with a folder and a quoted title. The
  // generator writes Markdown files only, so these targets do not exist in the vault.
  std::string image(std::string_view title) {
    if (rng_.percent(50)) return "![" + std::string(title) + "](" + slug(title) + ".png)";
    return "![" + std::string(title) + "](attachments/" + slug(title) + ".jpg \"" + std::string(title) + "\")";
  }

  // What a sentence names where its subject goes: mostly the subject itself, else another note's
  // title, plain or in one of Markdown's link forms.
  std::string slot() {
    // Of 100 slots, 55 are the subject, 10 a bare title, 7 a wikilink, 6 an inline link, 3 an
    // image, 5 a full reference, 3 a collapsed one and 11 a title in single brackets. The other
    // note's title is drawn after the first test, so the common case does not pay for it.
    const std::size_t form = rng_.below(100);
    if (form < 55) return std::string(near_subject());
    const std::string title = other_title();
    if (form < 65) return title;
    if (form < 72) return "[[" + title + (rng_.percent(30) ? "|" + std::string(near_subject()) : "") + "]]";
    if (form < 78) return "[" + title + "](" + url(title) + ")";
    if (form < 81) return image(title);
    if (form < 86) {
      // Labels run r1, r2, r3 through the whole note and are not reset per paragraph, since
      // Markdown looks a label up across the document and uses the first definition it finds.
      const std::string label = "r" + std::to_string(++references_);
      // Only queued here. The sentence is still being built, and the definition has to go on a
      // line of its own after the paragraph or list.
      paragraph_definitions_ += "[" + label + "]: " + url(title);
      if (rng_.percent(50)) paragraph_definitions_ += " \"" + title + "\"";
      paragraph_definitions_ += "\n";
      return "[" + title + "][" + label + "]";
    }
    if (form < 89) {
      // In a collapsed reference the link text is also the label, so the definition must repeat
      // the title exactly. These wait until definitions() writes them at the end of the note.
      note_definitions_ += "[" + title + "]: " + url(title) + "\n";
      return "[" + title + "][]";
    }
    return "[" + title + "]";  // bracketed, with no definition: plain text
  }

  void sentence() {
    // The pattern is drawn before the slot, in separate statements, which fixes the order of the
    // draws. slot() runs even when the pattern has no place for its text.
    const std::string_view pattern = rng_.pick(lang().sentences);
    out += fill(pattern, slot());
  }

  void paragraph(std::size_t sentences) {
    for (std::size_t i = 0; i < sentences; ++i) {
      if (i > 0) out += lang().joiner;
      sentence();
      // Autolinks are tried first, bare URLs in 3% of what is left. A bare URL gets a space after
      // it so that it ends there, whatever the language puts between sentences.
      if (rng_.percent(3)) out += " <" + url(other_title()) + ">";
      else if (rng_.percent(3)) out += " " + url(other_title()) + " ";
    }
    if (rng_.percent(10)) out += " #" + slug(near_subject());
    out += "\n\n";
    // The definitions come after the blank line because Markdown does not let a definition
    // interrupt a paragraph: directly below the text they would be read as part of it. The extra
    // newline closes their block.
    if (!paragraph_definitions_.empty()) out += paragraph_definitions_ + "\n";
    // Emptied so that the next paragraph or list does not write the same definitions again.
    paragraph_definitions_.clear();
  }

  void list() {
    const bool numbered = rng_.percent(40);
    // Like the plain list, but an item gets at most one nested item here instead of up to three.
    for (std::size_t i = 1, items = rng_.between(3, 6); i <= items; ++i) {
      out += numbered ? std::to_string(i) + ". " : "- ";
      sentence();
      out += '\n';
      if (rng_.percent(20)) {
        out += numbered ? "   - " : "  - ";
        sentence();
        out += '\n';
      }
    }
    out += '\n';
    // List items go through sentence() too and can queue definitions. They are written here, below
    // the list, instead of waiting for the next paragraph.
    if (!paragraph_definitions_.empty()) out += paragraph_definitions_ + "\n";
    paragraph_definitions_.clear();
  }

  // Fenced code whose comment lines start with "#", naming other notes.
  void code() {
    // The three texts are drawn before the kind of block, in separate statements, so each kind
    // starts from the same draws in the same order.
    const std::string title = other_title();
    const std::string remark = say();
    const std::string subject(near_subject());
    // The title lines here look like headings and some lines hold links, but inside a fence they
    // are code. A parser that ignored the fence would find headings and links that are not there.
    switch (rng_.below(4)) {
      case 0:
        out += "```bash\n#!/usr/bin/env bash\n# " + remark + "\n# " + title + "\nexport LANG=" + std::string(lang().code) +
               ".UTF-8\ngrep -rn '" + subject + "' raw/ | wc -l\n```\n\n";
        break;
      case 1:
        out += "```python\n# -*- coding: utf-8 -*-\n# " + title + "\ndef count(notes):\n    # " + remark +
               "\n    return sum(\"" + subject + "\" in n for n in notes)\n```\n\n";
        break;
      case 2:
        // Fenced with tildes, the other fence Markdown knows, so code that looks for backticks
        // alone misses this block.
        out += "~~~sh\n# " + title + "\n## " + remark + "\necho \"" + subject + "\"  # [[" + title + "]]\n~~~\n\n";
        break;
      default:
        out += "```markdown\n# " + title + "\n\nSee [[" + title + "]] and [" + title + "](" + url(title) + ").\n```\n\n";
        break;
    }
  }

  void section(std::size_t remaining) {
    // One section in ten draws a language from the full list, which includes the note's own, so
    // slightly fewer than 10% really change. The switch comes before the heading, so that heading
    // and body share the language.
    current_ = rng_.percent(10) ? rng_.below(kNoteLanguageCount) : own_;
    out += "## " + heading() + "\n\n";
    for (std::size_t blocks = rng_.between(1, 4); blocks > 0; --blocks) {
      const std::size_t kind = rng_.below(100);
      // As in the plain writer, values below 3 give an ordinary paragraph when not enough of the
      // target remains.
      if (kind < 3 && remaining > 7000) paragraph(rng_.between(40, 60));  // longer than a window
      else if (kind < 55) paragraph(rng_.between(3, 8));
      else if (kind < 72) list();
      else if (kind < 86) code();
      else if (kind < 92) out += "### " + std::string(rng_.pick(lang().aspects)) + "\n\n";
      else if (kind < 96) out += "> " + say() + "\n\n";
      else out += image(other_title()) + "\n\n";
    }
    // Puts the writer back into the note's language for whatever is written after the section.
    current_ = own_;
  }

  // The collapsed reference links' definitions, gathered at the end of the note.
  void definitions() {
    // Call this after the last section, since each section can queue more. Like the other blocks
    // it ends in two newlines, and when nothing was queued it leaves the text alone.
    if (!note_definitions_.empty()) out += note_definitions_ + "\n";
    note_definitions_.clear();
  }

  std::string out;

 private:
  Rng& rng_;
  // own_ stays fixed for the writer's life; current_ differs from it only while section() runs.
  std::size_t own_, current_;
  std::string_view subject_;
  const std::vector<NoteOutline>& notes_;
  std::size_t references_ = 0;
  // Two queues with different life spans: the first is written and emptied after each paragraph or
  // list, the second is kept until definitions().
  std::string paragraph_definitions_, note_definitions_;
};

// A note with index 3 modulo 997 carries the long heading: one or two per vault of up to 2,000 notes.
constexpr std::size_t kLongHeadingEvery = 997;

std::string multilingual_note_text(std::uint64_t seed, std::size_t index, const NoteOutline& outline,
                                   const std::vector<NoteOutline>& notes) {
  // Purposes 11 and 12 serve the multilingual plan and body, so their streams are separate from
  // each other and from 1 and 2 of the plain vault.
  Rng rng(seed, index, 12);
  MultilingualWriter w(rng, outline.area, outline.subject, notes);
  const Language& lang = kNoteLanguages[outline.area];
  const std::size_t band = rng.below(100);
  // The same size bands as in note_text(), counted in bytes, so a note in a three-byte script
  // holds fewer characters than a Latin one of the same size.
  const std::size_t target = band < 8 ? rng.between(1100, 2000) : band < 94 ? rng.between(2000, 8000) : rng.between(8000, 20000);
  if (rng.percent(50)) {
    w.out += "---\nlang: " + std::string(lang.code) + "\ntags: [" + std::string(lang.code) + ", " + slug(outline.subject) + "]\n";
    if (rng.percent(40)) w.out += "aliases: [\"" + std::string(outline.subject) + "\"]\n";
    w.out += "---\n";
  }
  w.out += "# " + outline.title + "\n\n";
  w.paragraph(rng.between(2, 5));
  // True for indexes 3, 1000, 1997 and so on, so a vault of three notes or fewer has no such
  // heading. It depends on the index alone and takes no draw to decide.
  if (index % kLongHeadingEvery == 3) {
    w.out += "## " + w.long_heading() + "\n\n";
    w.paragraph(rng.between(2, 4));
  }
  do w.section(target - std::min(target, w.out.size()));
  while (w.out.size() < target);
  // Must come before the last newline is removed, and the definitions are not counted towards the
  // target size.
  w.definitions();
  w.out.pop_back();  // one newline at the end of the file
  return w.out;
}

std::vector<NoteOutline> plan_multilingual_notes(std::uint64_t seed, std::size_t count) {
  const std::vector<NoteOutline> none;
  std::vector<NoteOutline> notes;
  notes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Rng rng(seed, i, 11);
    // The language is drawn for each note rather than dealt out in turn, so a small vault may lack
    // some languages. Unlike in plan_notes(), the outline does not depend on `count`: the first
    // notes of a larger vault get the same titles and paths.
    NoteOutline outline{rng.below(kNoteLanguageCount), {}, {}, {}};
    const Language& lang = kNoteLanguages[outline.area];
    outline.subject = rng.pick(lang.subjects);
    MultilingualWriter w(rng, outline.area, outline.subject, none);
    outline.title = w.title();
    // The year is drawn from 2018 to 2023. The folder and slug keep the native script, and the
    // index keeps equal titles apart.
    outline.path = fs::path("raw") / lang.folder / std::to_string(2018 + rng.below(6)) /
                   (slug(outline.title) + "-" + padded(i, 5) + ".md");
    notes.push_back(std::move(outline));
  }
  return notes;
}

bool write_file(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
  // Binary mode keeps newlines as single bytes on platforms that would translate them, so file
  // sizes match the text. If the file cannot be opened, the stream is already in a failed state,
  // the write does nothing and the result is false.
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int generate(std::uint64_t seed, std::size_t count, bool multilingual, const fs::path& root) {
  // An existing raw folder stops the run, so that old notes are not mixed with new ones. An
  // existing wiki folder is accepted and left as it is.
  if (fs::exists(root / "raw")) {
    std::cerr << "vault_gen: " << (root / "raw") << " already exists\n";
    return 1;
  }
  fs::create_directories(root / "wiki");
  // The plan is complete before the first body is made, because bodies link to titles from the
  // whole list.
  const std::vector<NoteOutline> notes = multilingual ? plan_multilingual_notes(seed, count) : plan_notes(seed, count);
  std::uintmax_t bytes = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const fs::path path = root / notes[i].path;
    fs::create_directories(path.parent_path());
    const std::string text = multilingual ? multilingual_note_text(seed, i, notes[i], notes) : note_text(seed, i, notes[i], notes);
    // Stops at the first failure. Notes written before it stay on disk, so the next run into the
    // same directory is refused until raw is removed.
    if (!write_file(path, text, std::ios::trunc)) {
      std::cerr << "vault_gen: cannot write " << path << "\n";
      return 1;
    }
    bytes += text.size();
  }
  std::cout << "wrote " << notes.size() << " notes, " << bytes << " bytes, under " << (root / "raw") << "\n";
  return 0;
}

// Appends one paragraph to the K-th note (K modulo the note count) in byte order of the paths.
int edit_one(std::uint64_t seed, std::size_t k, bool multilingual, const fs::path& root) {
  std::vector<fs::path> files;
  // Throws when raw does not exist; main() catches that and reports it. The iterator's order is
  // unspecified, hence the sort below.
  for (const auto& entry : fs::recursive_directory_iterator(root / "raw"))
    if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
  if (files.empty()) {
    std::cerr << "vault_gen: no notes under " << (root / "raw") << "\n";
    return 1;
  }
  // Compares whole path strings. The path type's own "<" goes folder by folder and orders
  // differently: it puts "a/x" before "a-b/x", while here "a-b/x" comes first because "-" is a
  // smaller byte than "/".
  std::ranges::sort(files, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // The modulo lets any K be used: with 10 notes, K = 23 picks the note at position 3.
  const fs::path& target = files[k % files.size()];
  // The file size takes the place of the purpose number. Each append makes the file longer, so the
  // same K and seed lead to a new stream next time, while a restored copy of the vault gets the
  // same paragraph again.
  Rng rng(seed, k, fs::file_size(target));  // a second edit of the same note appends a different paragraph
  const std::vector<NoteOutline> none;
  std::string paragraph;
  if (multilingual) {
    // The paragraph's language is drawn afresh and need not be that of the note. Drawing it first
    // also fixes its order before the subject.
    const std::size_t language = rng.below(kNoteLanguageCount);
    MultilingualWriter w(rng, language, rng.pick(kNoteLanguages[language].subjects), none);
    // The note ends in one newline, so a second one makes the blank line that separates the new
    // paragraph from the text before it.
    w.out = "\n";
    w.paragraph(rng.between(3, 6));
    paragraph = std::move(w.out);
  } else {
    // The note's own area and subject are not read back from the file. A random area and a fixed
    // subject are used, and with no outlines at hand the links name subjects of that area.
    NoteWriter w(rng, rng.below(kAreaCount), "Field Notes", none);
    w.out = "\n";
    w.paragraph(rng.between(3, 6));
    paragraph = std::move(w.out);
  }
  // Leaves one newline at the end, so the file has the same ending as before and can be edited
  // again in the same way.
  paragraph.pop_back();
  if (!write_file(target, paragraph, std::ios::app)) {
    std::cerr << "vault_gen: cannot write " << target << "\n";
    return 1;
  }
  // Prints the path relative to the vault with forward slashes on every platform, so a caller can
  // tell which note changed.
  std::cout << fs::relative(target, root).generic_string() << "\n";
  return 0;
}

// Accepts decimal digits and nothing else. An empty text, a sign, a space, a trailing letter as in
// "12x" or a value over 64 bits gives nullopt, while "0" is a valid number.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character it cannot use and still reports success, so "12x" is
  // caught only by comparing the end position.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> notes, seed, edit;
  std::optional<fs::path> out;
  bool multilingual = false;
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Handled before the test for a missing value, because this flag takes none and may be the
    // last argument.
    if (flag == "--multilingual") {
      multilingual = true;
      continue;
    }
    if (i + 1 == argc) {
      ok = false;
      break;
    }
    const std::string_view value = argv[++i];
    // For "--out" or an unknown flag this refers to `edit`, but nothing is stored through it,
    // because only the three numeric flags reach the assignment. A repeated flag overwrites the
    // earlier value.
    auto& number = flag == "--notes" ? notes : flag == "--seed" ? seed : edit;
    if (flag == "--out") out = fs::path(value);
    else if (flag == "--notes" || flag == "--seed" || flag == "--edit-one") ok = (number = parse_number(value)).has_value();
    else ok = false;
  }
  // The two has_value() calls are equal when both or neither of --notes and --edit-one were given,
  // so exactly one is required. The seed has no default, so each run states the seed its bytes
  // depend on.
  if (!ok || !seed || !out || out->empty() || notes.has_value() == edit.has_value()) {
    std::cerr << "usage: vault_gen --notes N --seed S --out DIR [--multilingual]\n"
                 "       vault_gen --edit-one K --seed S --out DIR [--multilingual]\n";
    return 2;
  }
  // Covers the file system calls that throw, such as creating folders or walking a missing raw
  // directory. A failed open or write is reported through write_file()'s result instead. Both end
  // with status 1, and wrong usage with 2.
  try {
    return edit ? edit_one(*seed, *edit, multilingual, *out) : generate(*seed, *notes, multilingual, *out);
  } catch (const fs::filesystem_error& e) {
    std::cerr << "vault_gen: " << e.what() << "\n";
    return 1;
  }
}
