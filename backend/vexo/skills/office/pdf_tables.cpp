/*
 * Finds ruled tables in a PDF and writes them out as CSV, XLSX or JSON. Each page is run through a
 * MuPDF device that keeps just the horizontal and vertical lines it is asked to draw; these are
 * joined, crossed with each other, and turned into cells, and cells that touch become a table.
 * Only on pages with a table is the text extracted, and each character goes to the cell that holds
 * its centre. The three writers work from the finished tables alone and need no PDF. A table
 * without drawn lines is not found.
 */
#include "vexo/skills/office/pdf_tables.h"

extern "C" {
#include <mupdf/fitz.h>
}
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "text/text.h"
#include "vexo/skills/office/workbook.h"

namespace vexo::office {

namespace fs = std::filesystem;

namespace {

// One tolerance for the whole search: the thickness of a filled line, the grouping and gaps of
// lines, and the matching of corners, rows and columns.
constexpr float kJoin = 3;  // points

// Built with `a` <= `b`; `join` and `covered` rely on that order.
struct Segment {
  float a, b;  // along the line: x for horizontal ones, y for vertical ones
  float at;    // across: y for horizontal, x for vertical
};

// `base` must stay the first member: MuPDF passes the device to the callbacks as `fz_device*`, and
// they cast it back to `Collector*`. The vectors belong to `find_pdf_tables` and must outlive the
// run of the page.
struct Collector {
  fz_device base;
  std::vector<Segment>* horizontal;
  std::vector<Segment>* vertical;
};

// State of one path walk. Points are stored already transformed by `ctm`, so lines from
// differently scaled or moved content are comparable.
struct WalkState {
  Collector* dev;
  fz_matrix ctm;
  fz_point start{0, 0}, last{0, 0};
};

// A piece counts as straight when its ends differ by at most 1 across its direction, and its
// position is the mean of the two: (10, 100) to (200, 100.5) becomes a horizontal line from 10 to
// 200 at 100.25. Slanted pieces are dropped.
void add_line(Collector* dev, fz_point p, fz_point q) {
  if (std::fabs(p.y - q.y) <= 1) {
    dev->horizontal->push_back({std::min(p.x, q.x), std::max(p.x, q.x), (p.y + q.y) / 2});
  } else if (std::fabs(p.x - q.x) <= 1) {
    dev->vertical->push_back({std::min(p.y, q.y), std::max(p.y, q.y), (p.x + q.x) / 2});
  }
}

void walk_moveto(fz_context*, void* arg, float x, float y) {
  auto* s = static_cast<WalkState*>(arg);
  s->start = s->last = fz_transform_point(fz_make_point(x, y), s->ctm);
}
void walk_lineto(fz_context*, void* arg, float x, float y) {
  auto* s = static_cast<WalkState*>(arg);
  const fz_point p = fz_transform_point(fz_make_point(x, y), s->ctm);
  add_line(s->dev, s->last, p);
  s->last = p;
}
// A curve gives no line, but its end point is kept so that the next straight piece starts in the
// right place, as with the sides of a box with rounded corners.
void walk_curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* s = static_cast<WalkState*>(arg);
  s->last = fz_transform_point(fz_make_point(x3, y3), s->ctm);
}
// Closing draws the side back to the start of the subpath, which has no lineto of its own; a box
// drawn with three linetos gets its fourth side here.
void walk_close(fz_context*, void* arg) {
  auto* s = static_cast<WalkState*>(arg);
  add_line(s->dev, s->last, s->start);
  s->last = s->start;
}
// All four corners are transformed, not just two, because the matrix may turn the rectangle.
void walk_rect(fz_context*, void* arg, float x1, float y1, float x2, float y2) {
  auto* s = static_cast<WalkState*>(arg);
  const fz_point p[4] = {fz_transform_point(fz_make_point(x1, y1), s->ctm), fz_transform_point(fz_make_point(x2, y1), s->ctm),
                         fz_transform_point(fz_make_point(x2, y2), s->ctm), fz_transform_point(fz_make_point(x1, y2), s->ctm)};
  for (int i = 0; i < 4; ++i) add_line(s->dev, p[i], p[(i + 1) % 4]);
  s->start = s->last = p[0];
}

// The three null entries are the optional quadratic and shorthand curves; MuPDF passes those on to
// `walk_curveto` as full curves.
const fz_path_walker kWalker = {walk_moveto, walk_lineto, walk_curveto, walk_close, nullptr, nullptr, nullptr, walk_rect};

void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state*, fz_matrix ctm, fz_colorspace*,
                 const float*, float, fz_color_params) {
  WalkState s{reinterpret_cast<Collector*>(dev), ctm};
  fz_walk_path(ctx, path, &kWalker, &s);
}

// A thin filled rectangle is a ruling line along its long side; a larger one gives its edges.
void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*, const float*,
               float, fz_color_params) {
  auto* c = reinterpret_cast<Collector*>(dev);
  // The bounds cover the whole path. A path of several thin rectangles is therefore usually not
  // thin itself and is walked edge by edge; the two long edges of each rectangle are then merged
  // by `join`.
  const fz_rect r = fz_bound_path(ctx, path, nullptr, ctm);
  const float w = r.x1 - r.x0, h = r.y1 - r.y0;
  if (w <= 0 && h <= 0) return;
  if (h <= kJoin && w > h) {
    c->horizontal->push_back({r.x0, r.x1, (r.y0 + r.y1) / 2});
  } else if (w <= kJoin && h > w) {
    c->vertical->push_back({r.y0, r.y1, (r.x0 + r.x1) / 2});
  } else {
    WalkState s{c, ctm};
    fz_walk_path(ctx, path, &kWalker, &s);
  }
}

// Lines of one direction: grouped by their cross position within 3 pt, and joined where
// they overlap or leave gaps of 3 pt or less.
std::vector<Segment> join(std::vector<Segment> segs) {
  std::sort(segs.begin(), segs.end(), [](const Segment& x, const Segment& y) { return x.at < y.at; });
  std::vector<std::vector<Segment>> groups;
  for (const auto& s : segs) {
    // Distance is measured from the group's first line, not its last, so a run of close lines
    // cannot drift: positions 100, 102 and 104 give the groups {100, 102} and {104}.
    if (groups.empty() || s.at - groups.back().front().at > kJoin) groups.emplace_back();
    groups.back().push_back(s);
  }
  std::vector<Segment> out;
  for (auto& g : groups) {
    // The group takes its mean position, 101 for 100 and 102, so its pieces share exactly the same
    // cross position afterwards.
    float at = 0;
    for (const auto& s : g) at += s.at;
    at /= static_cast<float>(g.size());
    std::sort(g.begin(), g.end(), [](const Segment& x, const Segment& y) { return x.a < y.a; });
    Segment cur = g.front();
    cur.at = at;
    for (std::size_t i = 1; i < g.size(); ++i) {
      // With `cur` at 0 to 50, a piece starting at 52 extends it, while one starting at 54 opens a
      // new line. The `max` keeps the longer end when a piece lies inside `cur`.
      if (g[i].a <= cur.b + kJoin) {
        cur.b = std::max(cur.b, g[i].b);
      } else {
        out.push_back(cur);
        cur = g[i];
        cur.at = at;
      }
    }
    out.push_back(cur);
  }
  return out;
}

struct Cell {
  float x0, y0, x1, y1;
};

// True if a single line spans `a` to `b` at position `at`, give or take 3 points at each end.
// Pieces are not added up here, so the lines must have gone through `join` first.
bool covered(const std::vector<Segment>& lines, float at, float a, float b) {
  for (const auto& s : lines) {
    if (std::fabs(s.at - at) <= kJoin && s.a <= a + kJoin && s.b >= b - kJoin) return true;
  }
  return false;
}

// Takes joined lines and returns the cells of each table, tables ordered from top to bottom and
// then from left to right.
std::vector<std::vector<Cell>> tables_of(const std::vector<Segment>& h, const std::vector<Segment>& v) {
  // Intersections.
  std::vector<fz_point> points;
  for (const auto& hs : h) {
    for (const auto& vs : v) {
      if (vs.at >= hs.a - kJoin && vs.at <= hs.b + kJoin && hs.at >= vs.a - kJoin && hs.at <= vs.b + kJoin) {
        points.push_back(fz_make_point(vs.at, hs.at));
      }
    }
  }
  // The cell search below takes the first match it meets, so this order by y and then x is what
  // makes that match the nearest one.
  std::sort(points.begin(), points.end(), [](fz_point p, fz_point q) { return p.y != q.y ? p.y < q.y : p.x < q.x; });
  const auto has_point = [&](float x, float y) {
    return std::any_of(points.begin(), points.end(),
                       [&](fz_point p) { return std::fabs(p.x - x) <= kJoin && std::fabs(p.y - y) <= kJoin; });
  };
  // Each point's smallest cell: the nearest point below and to the right, joined by lines.
  std::vector<Cell> cells;
  for (const fz_point& p : points) {
    std::optional<Cell> found;
    for (const fz_point& below : points) {
      if (std::fabs(below.x - p.x) > kJoin || below.y <= p.y + kJoin) continue;
      if (!covered(v, p.x, p.y, below.y)) continue;
      for (const fz_point& right : points) {
        if (std::fabs(right.y - p.y) > kJoin || right.x <= p.x + kJoin) continue;
        if (!covered(h, p.y, p.x, right.x)) continue;
        // The fourth corner must be a crossing too, and the right and bottom sides must be drawn,
        // or a wider or taller candidate is tried. A merged cell is found this way as one large
        // cell.
        if (!has_point(right.x, below.y)) continue;
        if (!covered(v, right.x, p.y, below.y) || !covered(h, below.y, p.x, right.x)) continue;
        found = Cell{p.x, p.y, right.x, below.y};
        break;
      }
      if (found) break;
    }
    if (found) cells.push_back(*found);
  }
  // Cells that share a corner belong to one table.
  std::vector<int> group(cells.size(), -1);
  // Bit 0 of `i` picks the right side and bit 1 the bottom: 0 is top left, 3 is bottom right.
  const auto corner = [](const Cell& c, int i) {
    return fz_make_point(i & 1 ? c.x1 : c.x0, i & 2 ? c.y1 : c.y0);
  };
  const auto touch = [&](const Cell& a, const Cell& b) {
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < 4; ++k) {
        const fz_point p = corner(a, i), q = corner(b, k);
        if (std::fabs(p.x - q.x) <= kJoin && std::fabs(p.y - q.y) <= kJoin) return true;
      }
    }
    return false;
  };
  int groups = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (group[i] >= 0) continue;
    group[i] = groups;
    std::vector<std::size_t> todo = {i};
    while (!todo.empty()) {
      const std::size_t c = todo.back();
      todo.pop_back();
      for (std::size_t k = 0; k < cells.size(); ++k) {
        if (group[k] < 0 && touch(cells[c], cells[k])) {
          group[k] = groups;
          todo.push_back(k);
        }
      }
    }
    ++groups;
  }
  std::vector<std::vector<Cell>> out(static_cast<std::size_t>(groups));
  for (std::size_t i = 0; i < cells.size(); ++i) out[static_cast<std::size_t>(group[i])].push_back(cells[i]);
  // A lone cell is taken as a frame around something and not as a table.
  std::erase_if(out, [](const std::vector<Cell>& t) { return t.size() < 2; });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto top = [](const std::vector<Cell>& t) {
      float y = t.front().y0, x = t.front().x0;
      for (const auto& c : t) y = std::min(y, c.y0), x = std::min(x, c.x0);
      return std::pair{y, x};
    };
    return top(a) < top(b);
  });
  return out;
}

// UTF-8 bytes of one code point: 0x20AC falls in the three-byte range and gives E2 82 AC.
std::string utf8_of(int c) {
  std::string out;
  const auto u = static_cast<unsigned>(c);
  if (u < 0x80) out += static_cast<char>(u);
  else if (u < 0x800) out += static_cast<char>(0xC0 | (u >> 6)), out += static_cast<char>(0x80 | (u & 0x3F));
  else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

// `line` serves only as an identity to compare. It must not be followed, since the text page it
// points into is dropped before the cells are read.
struct Char {
  fz_point centre;
  const void* line;
  std::string text;
};

// Collects the characters in extraction order, with a line break wherever the text line changes,
// and returns nothing when only white space is left. Testing the centre keeps a glyph that
// slightly overlaps a ruling line in its own cell.
std::optional<std::string> pdf_cell_text(const Cell& cell, const std::vector<Char>& chars) {
  std::string out;
  const void* line = nullptr;
  for (const auto& ch : chars) {
    if (ch.centre.x < cell.x0 || ch.centre.x > cell.x1 || ch.centre.y < cell.y0 || ch.centre.y > cell.y1) continue;
    if (line && ch.line != line) out += '\n';
    line = ch.line;
    out += ch.text;
  }
  std::string t = halvo::text::trimmed(out);
  if (t.empty()) return std::nullopt;
  return t;
}


}  // namespace

// Page numbers count from 1; those out of range are skipped, and a missing or empty list means the
// whole document. Raising `stop` ends the search before the next page and returns the tables found
// so far. Errors from MuPDF come out as std::runtime_error.
std::vector<PdfTable> find_pdf_tables(const fs::path& pdf, const std::optional<std::vector<int>>& pages,
                                      const std::atomic<bool>& stop) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) throw std::runtime_error("cannot start the PDF reader");
  struct CtxFree {
    fz_context* c;
    ~CtxFree() { fz_drop_context(c); }
  } ctx_free{ctx};
  std::vector<PdfTable> out;
  std::string failure;
  fz_document* doc = nullptr;
  // MuPDF's errors jump with longjmp; this keeps the value of `doc`, assigned inside the try
  // block, valid in `fz_always`.
  fz_var(doc);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, pdf.c_str());
    const int count = fz_count_pages(ctx, doc);
    std::vector<int> wanted;
    if (pages && !pages->empty()) {
      for (int n : *pages) {
        if (n >= 1 && n <= count) wanted.push_back(n);
      }
    } else {
      for (int n = 1; n <= count; ++n) wanted.push_back(n);
    }
    for (int n : wanted) {
      if (stop.load()) break;
      fz_page* page = fz_load_page(ctx, doc, n - 1);
      std::vector<Segment> horizontal, vertical;
      // Allocates a whole `Collector` with its callbacks unset. MuPDF skips unset ones, so text,
      // images and shadings are ignored in this run.
      auto* dev = fz_new_derived_device(ctx, Collector);
      dev->horizontal = &horizontal;
      dev->vertical = &vertical;
      dev->base.stroke_path = stroke_path;
      dev->base.fill_path = fill_path;
      fz_run_page(ctx, page, &dev->base, fz_identity, nullptr);
      fz_close_device(ctx, &dev->base);
      fz_drop_device(ctx, &dev->base);
      const auto tables = tables_of(join(horizontal), join(vertical));
      if (!tables.empty()) {
        fz_stext_page* text = fz_new_stext_page_from_page(ctx, page, nullptr);
        std::vector<Char> chars;
        for (fz_stext_block* b = text->first_block; b; b = b->next) {
          if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
          for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
            for (fz_stext_char* c = l->first_char; c; c = c->next) {
              const fz_quad q = c->quad;
              chars.push_back({fz_make_point((q.ul.x + q.ur.x + q.ll.x + q.lr.x) / 4, (q.ul.y + q.ur.y + q.ll.y + q.lr.y) / 4),
                               l, utf8_of(c->c)});
            }
          }
        }
        fz_drop_stext_page(ctx, text);
        int index = 0;
        for (const auto& cells : tables) {
          // The distinct top and left edges form the grid's rows and columns. Edges within 3
          // points count as one, and the set hands them out in ascending order.
          std::set<float> tops, lefts;
          const auto near_key = [](std::set<float>& keys, float v) {
            for (float k : keys) {
              if (std::fabs(k - v) <= kJoin) return;
            }
            keys.insert(v);
          };
          for (const auto& c : cells) near_key(tops, c.y0), near_key(lefts, c.x0);
          PdfTable t;
          t.page = n;
          for (float top : tops) {
            std::vector<std::optional<std::string>> row;
            for (float left : lefts) {
              auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) {
                return std::fabs(c.y0 - top) <= kJoin && std::fabs(c.x0 - left) <= kJoin;
              });
              // The entry is empty both for a cell without text and for a place where no cell
              // starts. A cell merged over two columns thus has its text in the first and nothing
              // in the second, and all rows keep the same length.
              row.push_back(it == cells.end() ? std::nullopt : pdf_cell_text(*it, chars));
            }
            t.rows.push_back(std::move(row));
          }
          if (t.rows.empty()) continue;
          // Counts from 1 and starts again on each page.
          t.table_index = ++index;
          out.push_back(std::move(t));
        }
      }
      fz_drop_page(ctx, page);
    }
  }
  fz_always(ctx) { fz_drop_document(ctx, doc); }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  // Thrown only here, after MuPDF's try block has ended and the document is dropped; `ctx_free`
  // then releases the context.
  if (!failure.empty()) throw std::runtime_error(failure);
  return out;
}

// Writes all tables into one text with CRLF line ends, each under a title line and followed by an
// empty line. Fields with a comma, quote or line break are quoted and inner quotes doubled: a"b
// becomes "a""b". An empty entry and an empty string look the same here.
std::string tables_csv(const std::vector<PdfTable>& tables) {
  const auto field = [](const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string out;
  for (const auto& t : tables) {
    out += field("# Page " + std::to_string(t.page) + ", Table " + std::to_string(t.table_index)) + "\r\n";
    for (const auto& row : t.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + field(row[i].value_or(""));
      out += "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

// One sheet per table, named after page and index, such as P3_T1, so names do not clash within one
// result. Entries without text leave their cell unwritten.
void tables_xlsx(const std::vector<PdfTable>& tables, const fs::path& file) {
  lxw_workbook* book = new_workbook(file);
  if (!book) throw std::runtime_error("cannot write " + file.filename().string());
  for (const auto& t : tables) {
    const std::string title = "P" + std::to_string(t.page) + "_T" + std::to_string(t.table_index);
    lxw_worksheet* sheet = workbook_add_worksheet(book, title.c_str());
    if (!sheet) {
      // Closing also frees the workbook, so it is needed on this path before the throw.
      workbook_close(book);
      throw std::runtime_error("cannot add the sheet " + title);
    }
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
        // Written as text, never read as a formula.
        if (t.rows[r][c]) {
          worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), t.rows[r][c]->c_str(), nullptr);
        }
      }
    }
  }
  // The file is put together on closing, so write errors show up here.
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + file.filename().string());
}

// Writes an array of objects, indented by two spaces, in which `data` holds the rows. Unlike the
// CSV, entries without text stay visible as null.
std::string tables_json(const std::vector<PdfTable>& tables) {
  const auto quote = [](const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, do not turn negative and get
    // caught by the test for control characters; they are copied unchanged.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  if (tables.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& t = tables[i];
    out += "  {\n    \"page\": " + std::to_string(t.page) + ",\n    \"table_index\": " + std::to_string(t.table_index) +
           ",\n    \"data\": [";
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      out += std::string(r ? "," : "") + "\n      [";
      for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
        out += std::string(c ? "," : "") + "\n        " + (t.rows[r][c] ? quote(*t.rows[r][c]) : "null");
      }
      out += t.rows[r].empty() ? "]" : "\n      ]";
    }
    out += t.rows.empty() ? "]\n  }" : "\n    ]\n  }";
    out += i + 1 < tables.size() ? ",\n" : "\n";
  }
  return out + "]";
}

}  // namespace vexo::office
