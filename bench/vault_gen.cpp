// vault_gen: writes a synthetic Obsidian vault for benchmarks.
//
//   vault_gen --notes N --seed S --out DIR     create DIR/raw (N notes) and an empty DIR/wiki
//   vault_gen --edit-one K --seed S --out DIR  append one paragraph to the K-th note of DIR/raw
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
// The bytes depend only on (N, S), or for --edit-one on (K, S, the note's current size): the
// generator uses its own PRNG (xoshiro256** seeded by splitmix64) and integer arithmetic only,
// never the clock or the standard library's distributions, and writes files in index order.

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

class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix(seed);
  }
  // One independent stream per (seed, index, purpose).
  Rng(std::uint64_t seed, std::uint64_t index, std::uint64_t purpose)
      : Rng(seed ^ (index * 0xD1342543DE82EF95ULL) ^ (purpose * 0xA0761D6478BD642FULL)) {}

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
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  bool percent(std::size_t p) { return below(100) < p; }
  std::string_view pick(Words words) { return words[below(words.size())]; }
  // Earlier words are likelier (the minimum of three draws), so headings repeat across notes.
  std::string_view pick_skewed(Words words) { return words[std::min({below(words.size()), below(words.size()), below(words.size())})]; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_[4];
};

constexpr std::string_view kAreas[] = {"databases", "systems", "cooking", "gardening", "music",
                                       "history",   "physics", "travel",  "finance",   "languages"};
constexpr std::size_t kAreaCount = std::size(kAreas);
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
static_assert(std::size(kSubjects) == kAreaCount * kSubjectsPerArea);

constexpr std::string_view kAspects[] = {
    "Basics", "Internals", "Pitfalls", "Benchmarks", "History", "Design Notes", "Best Practices", "Trade-offs", "Checklist", "Examples", "Configuration", "Failure Modes",
    "Open Questions", "Reading List", "Glossary", "Metrics", "Cost Model", "Testing", "Debugging", "Migration", "Tooling", "Alternatives", "Use Cases", "Limitations",
    "Safety", "Performance", "Maintenance", "Timeline", "Key Ideas", "Common Mistakes", "Rules of Thumb", "Experiments", "Worked Example", "Cheat Sheet", "Troubleshooting", "Variations",
    "Origins", "Terminology", "Measurements", "Schedule", "Budget", "Equipment", "Techniques", "Principles", "Case Study", "Lessons Learned", "Next Steps", "Field Notes",
    "Comparison", "Edge Cases", "Heuristics", "Workflow", "Setup", "Review", "Quick Reference", "Deep Dive", "Myths", "Evidence", "Sources", "Costs", "Risks", "Exercises",
    "Patterns", "Anti-patterns", "Vocabulary", "Milestones", "Assumptions", "Constraints", "Failure Stories", "Practice Log", "Summary", "Retrospective"};
constexpr std::string_view kQualifiers[] = {"Notes on", "Introduction to", "A Field Guide to", "Lessons from", "Thoughts on", "Getting Started with", "Revisiting", "The Case for", "Understanding", "Rethinking", "Questions about", "Working with", "Patterns in", "Measuring", "Teaching", "Debugging"};
constexpr std::string_view kContexts[] = {"Practice", "Theory", "Small Teams", "Production", "the Classroom", "Winter", "Summer", "Daily Life", "Emergencies", "the Long Run", "Europe", "Asia", "Older Systems", "Beginners", "Experts", "Tight Budgets", "Cold Climates", "Public Spaces", "Remote Work", "Retrospect"};

constexpr std::string_view kNouns[] = {"system", "reader", "design", "process", "budget", "recipe", "schedule", "sample", "model", "result", "layer", "draft", "pattern", "question", "measure", "archive", "record", "signal", "method", "routine", "tool", "habit", "estimate", "baseline", "constraint", "detail", "outcome", "surface", "margin", "threshold"};
constexpr std::string_view kVerbs[] = {"affects", "requires", "improves", "limits", "explains", "reveals", "simplifies", "shapes", "supports", "replaces", "protects", "changes", "hides", "measures", "follows", "extends", "weakens", "balances", "predicts", "delays", "clarifies", "organizes", "exposes", "anchors"};
constexpr std::string_view kAdjectives[] = {"careful", "simple", "fragile", "robust", "slow", "quick", "expensive", "cheap", "hidden", "obvious", "subtle", "stable", "noisy", "quiet", "modern", "classic", "narrow", "broad", "shared", "local", "early", "late", "common", "rare"};
constexpr std::string_view kOpeners[] = {"However", "In practice", "For example", "As a rule", "Over time", "In my experience", "At first", "Surprisingly", "Most of the time", "On balance", "In short", "Later"};
constexpr std::string_view kMultiByte[] = {
    "Le café était très animé près de la façade rénovée.", "Die Größe der Datei überraschte uns alle.",
    "Η βιβλιοθήκη οργανώνει τις σημειώσεις ανά θέμα.", "数据库的索引可以显著加快查询速度。",
    "これは日本語のメモです。", "Señor Muñoz explained the niño effect over a long lunch.",
    "Everything worked on the first try 🎉.", "Naïve estimates rarely survive a résumé review.",
    "明日は雨が降るかもしれません。", "今天的实验结果比预期更好。"};
constexpr std::string_view kLanguages[] = {"python", "sql", "bash", "cpp", "json", ""};

std::string slug(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool upper = c >= 'A' && c <= 'Z';
    if (c >= 0x80 || upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(upper ? c - 'A' + 'a' : c);
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string identifier(std::string_view text) {
  std::string out = slug(text);
  std::ranges::replace(out, '-', '_');
  std::erase_if(out, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return out.empty() ? "value" : out;
}

std::string padded(std::size_t n, int width) {
  std::string digits = std::to_string(n);
  return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') + digits;
}

struct NoteOutline {
  std::size_t area;
  std::string_view subject;
  std::string title;
  fs::path path;  // relative to the vault root
};

// Writes the body of one note (or one appended paragraph) into `out`.
class NoteWriter {
 public:
  NoteWriter(Rng& rng, std::size_t area, std::string_view subject, const std::vector<NoteOutline>& notes)
      : rng_(rng), area_(area), subject_(subject), notes_(notes) {}

  Words area_subjects() const { return Words(kSubjects).subspan(area_ * kSubjectsPerArea, kSubjectsPerArea); }
  std::string_view area_subject() { return rng_.pick(area_subjects()); }
  std::string_view near_subject() { return rng_.percent(65) ? subject_ : area_subject(); }

  // A heading text: mostly "<subject> <aspect>", sometimes a comparison, a context or a qualifier.
  std::string heading(bool bare_aspect = true) {
    const std::size_t form = rng_.below(100);
    if (!bare_aspect && form >= 55 && form < 67) return std::string(subject_) + " " + std::string(rng_.pick_skewed(kAspects));
    if (form < 55) return std::string(near_subject()) + " " + std::string(rng_.pick_skewed(kAspects));
    if (form < 67) return std::string(rng_.pick(kAspects));
    if (form < 79) return std::string(near_subject()) + " vs " + std::string(rng_.pick_skewed(area_subjects()));
    if (form < 90) return std::string(near_subject()) + " in " + std::string(rng_.pick_skewed(kContexts));
    return std::string(rng_.pick_skewed(kQualifiers)) + " " + std::string(near_subject());
  }

  void link() {
    std::string target = rng_.percent(75) && !notes_.empty() ? notes_[rng_.below(notes_.size())].title
                                                              : std::string(area_subject());
    out += "[[" + target;
    if (rng_.percent(30)) out += "|" + std::string(rng_.percent(50) ? "this note" : rng_.pick(kNouns));
    out += "]]";
  }

  std::string tag() {
    switch (rng_.below(4)) {
      case 0: return "#" + std::string(kAreas[area_]);
      case 1: return "#" + slug(near_subject());
      case 2: return "#" + std::string(kAreas[area_]) + "/" + slug(area_subject());
      default: return rng_.percent(50) ? "#todo" : "#review";
    }
  }

  void sentence() {
    const auto noun = [&] { return rng_.pick(kNouns); };
    const auto adj = [&] { return rng_.pick(kAdjectives); };
    const auto verb = [&] { return rng_.pick(kVerbs); };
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

  void paragraph(std::size_t sentences) {
    for (std::size_t i = 0; i < sentences; ++i) {
      if (i > 0) out += ' ';
      if (rng_.percent(6)) out += std::string(rng_.pick(kMultiByte)) + " ";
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
    if (rng_.percent(15)) out += " " + tag();
    out += "\n\n";
  }

  void list() {
    const bool numbered = rng_.percent(40);
    const std::size_t items = rng_.between(3, 6);
    for (std::size_t i = 1; i <= items; ++i) {
      out += numbered ? std::to_string(i) + ". " : "- ";
      if (rng_.percent(20)) link(), out += " " + std::string(rng_.pick(kVerbs)) + " this.";
      else sentence();
      out += '\n';
      if (rng_.percent(20)) {
        for (std::size_t j = rng_.between(1, 3); j > 0; --j) {
          out += numbered ? "   - " : "  - ";
          sentence();
          out += '\n';
        }
      }
    }
    out += '\n';
  }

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

  void section(std::size_t remaining) {
    out += "## " + heading() + "\n\n";
    for (std::size_t blocks = rng_.between(1, 4); blocks > 0; --blocks) {
      const std::size_t kind = rng_.below(100);
      if (kind < 4 && remaining > 7000) paragraph(rng_.between(60, 80));  // longer than a window
      else if (kind < 58) paragraph(rng_.between(3, 8));
      else if (kind < 78) list();
      else if (kind < 90) code();
      else if (kind < 95) out += "### " + std::string(rng_.pick(kAspects)) + "\n\n";
      else out += "> " + std::string(rng_.pick(kMultiByte)) + "\n\n";
    }
  }

  std::string out;

 private:
  Rng& rng_;
  std::size_t area_;
  std::string_view subject_;
  const std::vector<NoteOutline>& notes_;
};

std::string note_text(std::uint64_t seed, std::size_t index, const NoteOutline& outline, const std::vector<NoteOutline>& notes) {
  Rng rng(seed, index, 2);
  NoteWriter w(rng, outline.area, outline.subject, notes);
  const std::size_t band = rng.below(100);
  const std::size_t target = band < 8 ? rng.between(1100, 2000) : band < 94 ? rng.between(2000, 8000) : rng.between(8000, 20000);
  if (rng.percent(60)) {
    w.out += "---\ntags: [" + std::string(kAreas[outline.area]) + ", " + slug(outline.subject) + "]\n";
    if (rng.percent(70)) w.out += "source: https://example.org/" + std::string(kAreas[outline.area]) + "/" + std::to_string(index) + "\n";
    w.out += "---\n";
  }
  w.out += "# " + outline.title + "\n\n";
  w.paragraph(rng.between(2, 5));
  do w.section(target - std::min(target, w.out.size()));
  while (w.out.size() < target);
  w.out.pop_back();  // one newline at the end of the file
  return w.out;
}

std::vector<NoteOutline> plan_notes(std::uint64_t seed, std::size_t count) {
  const std::size_t folders = std::max<std::size_t>(1, (count + 119) / 120);
  const std::vector<NoteOutline> none;
  std::vector<NoteOutline> notes;
  notes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Rng rng(seed, i, 1);
    const std::size_t folder = i % folders;
    NoteOutline outline{folder % kAreaCount, {}, {}, {}};
    outline.subject = kSubjects[outline.area * kSubjectsPerArea + rng.below(kSubjectsPerArea)];
    NoteWriter w(rng, outline.area, outline.subject, none);
    outline.title = rng.percent(15) ? std::string(outline.subject) : w.heading(false);
    outline.path = fs::path("raw") / kAreas[outline.area] / std::to_string(2018 + folder / kAreaCount) /
                (slug(outline.title) + "-" + padded(i, 5) + ".md");
    notes.push_back(std::move(outline));
  }
  return notes;
}

bool write_file(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int generate(std::uint64_t seed, std::size_t count, const fs::path& root) {
  if (fs::exists(root / "raw")) {
    std::cerr << "vault_gen: " << (root / "raw") << " already exists\n";
    return 1;
  }
  fs::create_directories(root / "wiki");
  const std::vector<NoteOutline> notes = plan_notes(seed, count);
  std::uintmax_t bytes = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const fs::path path = root / notes[i].path;
    fs::create_directories(path.parent_path());
    const std::string text = note_text(seed, i, notes[i], notes);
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
int edit_one(std::uint64_t seed, std::size_t k, const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "raw"))
    if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
  if (files.empty()) {
    std::cerr << "vault_gen: no notes under " << (root / "raw") << "\n";
    return 1;
  }
  std::ranges::sort(files, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  const fs::path& target = files[k % files.size()];
  Rng rng(seed, k, fs::file_size(target));  // a second edit of the same note appends a different paragraph
  const std::vector<NoteOutline> none;
  NoteWriter w(rng, rng.below(kAreaCount), "Field Notes", none);
  w.out = "\n";
  w.paragraph(rng.between(3, 6));
  w.out.pop_back();
  if (!write_file(target, w.out, std::ios::app)) {
    std::cerr << "vault_gen: cannot write " << target << "\n";
    return 1;
  }
  std::cout << fs::relative(target, root).generic_string() << "\n";
  return 0;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> notes, seed, edit;
  std::optional<fs::path> out;
  bool ok = argc % 2 == 1;
  for (int i = 1; ok && i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    auto& number = flag == "--notes" ? notes : flag == "--seed" ? seed : edit;
    if (flag == "--out") out = fs::path(value);
    else if (flag == "--notes" || flag == "--seed" || flag == "--edit-one") ok = (number = parse_number(value)).has_value();
    else ok = false;
  }
  if (!ok || !seed || !out || out->empty() || notes.has_value() == edit.has_value()) {
    std::cerr << "usage: vault_gen --notes N --seed S --out DIR\n"
                 "       vault_gen --edit-one K --seed S --out DIR\n";
    return 2;
  }
  try {
    return edit ? edit_one(*seed, *edit, *out) : generate(*seed, *notes, *out);
  } catch (const fs::filesystem_error& e) {
    std::cerr << "vault_gen: " << e.what() << "\n";
    return 1;
  }
}
