/*
 * Composes JavaScript source as strings; nothing is run here. Caller text enters through
 * `js_string` and numbers through std::to_string, so neither can break out of its place in the
 * script. The two readers share one expression for the page's main container. A missing element is
 * reported as the script's text, not thrown. `click` and `wait_in_page` give promises that poll
 * with timers, so whoever evaluates them must await the result.
 */
#include "vexo/automation/page_scripts.h"

#include "text/text.h"

namespace vexo::automation::page_scripts {

namespace {

// For a selector list, querySelector returns the first match in document order, not in list order:
// a .content block placed before <main> wins. The outer parentheses let the expression be embedded
// anywhere. The body can be missing in an unfinished page, so both users check for null.
constexpr std::string_view kMainContainer =
    "(document.querySelector('main, article, [role=\"main\"], .content, #content') || "
    "document.body)";

}  // namespace

// The result brings its own double quotes, so the scripts add none around it: a"b becomes "a\"b".
std::string js_string(std::string_view s) {
  return halvo::text::ascii_escaped(halvo::text::json_quote(s));
}

std::string text() {
  // innerText follows the rendering, so hidden text is left out, unlike the textContent used by
  // `markdown`.
  return "(() => { const root = " + std::string(kMainContainer) +
         "; return root ? (root.innerText || '').substring(0, 15000) : ''; })()";
}

// Walks the container depth first and appends to one string, cut to length at the end. Text nodes
// (type 3) are added trimmed, elements (type 1) go by tag, and other nodes such as comments are
// passed over. Tag names are put in upper case because SVG and XHTML elements report them in lower
// case.
std::string markdown() {
  // Headings, paragraphs and list items are written from their whole textContent and not walked
  // further. A link inside a paragraph therefore appears as plain words, while one directly in a
  // div becomes [words](address). `n.href` gives the resolved absolute address, even where the
  // attribute is relative.
  return "(() => {\n"
         "  const root = " + std::string(kMainContainer) + ";\n"
         "  const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'NAV', 'FOOTER', 'HEADER', "
         "'ASIDE', 'IFRAME', 'SVG']);\n"
         "  let out = document.title ? '# ' + document.title + '\\n\\n' : '';\n"
         "  const walk = (node) => {\n"
         "    for (const n of node.childNodes) {\n"
         "      if (n.nodeType === 3) {\n"
         "        const t = n.textContent.trim();\n"
         "        if (t) out += t + ' ';\n"
         "        continue;\n"
         "      }\n"
         "      if (n.nodeType !== 1) continue;\n"
         "      const tag = n.tagName.toUpperCase();\n"
         "      if (skip.has(tag)) continue;\n"
         "      const whole = (n.textContent || '').trim();\n"
         "      if (tag === 'H1') out += '\\n# ' + whole + '\\n';\n"
         "      else if (tag === 'H2') out += '\\n## ' + whole + '\\n';\n"
         "      else if (tag === 'H3') out += '\\n### ' + whole + '\\n';\n"
         "      else if (tag === 'P') out += '\\n' + whole + '\\n';\n"
         "      else if (tag === 'LI') out += '\\n- ' + whole;\n"
         "      else if (tag === 'A' && n.getAttribute('href')) "
         "out += '[' + (whole || 'link') + '](' + n.href + ')';\n"
         "      else walk(n);\n"
         "    }\n"
         "  };\n"
         "  if (root) walk(root);\n"
         "  return out.substring(0, 15000);\n"
         "})()";
}

// The cut counts characters, not markup, so a long page may end in the middle of a tag.
std::string html() { return "(() => document.documentElement.outerHTML.substring(0, 500000))()"; }

std::string click(std::string_view selector, long long wait_ms) {
  // With a limit of 0 the element is looked for exactly once, since the first attempt does not
  // wait.
  if (wait_ms < 0) wait_ms = 0;
  // The limit is tested after each miss: with 250 ms the looks come at about 0, 100, 200 and 300
  // ms, and the last one gives up. The label is read after the click and trimmed again, because
  // the cut at 50 characters may leave a blank at the end.
  return "(() => new Promise((resolve) => {\n"
         "  const sel = " + js_string(selector) + ";\n"
         "  const limit = " + std::to_string(wait_ms) + ";\n"
         "  const start = Date.now();\n"
         "  const attempt = () => {\n"
         "    const el = document.querySelector(sel);\n"
         "    if (el) {\n"
         "      el.click();\n"
         "      const t = (el.textContent || '').trim().substring(0, 50).trim();\n"
         "      resolve('Clicked: ' + (el.tagName || 'element') + (t ? ' (' + t + ')' : ''));\n"
         "    } else if (Date.now() - start < limit) {\n"
         "      setTimeout(attempt, 100);\n"
         "    } else {\n"
         "      resolve('Error: Element not found: ' + sel);\n"
         "    }\n"
         "  };\n"
         "  attempt();\n"
         "}))()";
}

std::string fill(std::string_view selector, std::string_view value, bool submit, bool named) {
  // Setting `value` from a script fires no events, so input and change are sent by hand, bubbling
  // so that listeners on parent elements hear them too. Without a form, the Enter keydown reaches
  // the page's own key listeners; a scripted key event starts no browser default action.
  return "(() => {\n"
         "  const sel = " + js_string(selector) + ";\n"
         "  const el = document.querySelector(sel);\n"
         "  if (!el) return 'Error: Input not found: ' + sel;\n"
         "  el.focus();\n"
         "  el.value = " + js_string(value) + ";\n"
         "  el.dispatchEvent(new Event('input', {bubbles: true}));\n"
         "  el.dispatchEvent(new Event('change', {bubbles: true}));\n"
         "  if (" + std::string(submit ? "true" : "false") + ") {\n"
         "    const form = el.closest('form');\n"
         // requestSubmit runs the form's submit handlers, as a user's submit does.
         "    if (form) { if (form.requestSubmit) form.requestSubmit(); else form.submit(); }\n"
         "    else el.dispatchEvent(new KeyboardEvent('keydown', "
         "{key: 'Enter', keyCode: 13, bubbles: true}));\n"
         "  }\n"
         + std::string(named ? "  return 'Filled input: ' + (el.name || el.id || el.placeholder || 'field');\n"
                             : "  return 'Filled input: ' + sel;\n") +
         "})()";
}

std::string load_state() {
  return "(() => document.readyState === 'complete' ? 'Page loaded' : "
         "'Page still loading: ' + document.readyState)()";
}

// Tests presence in the document only; a hidden element counts as found.
std::string element_test(std::string_view selector) {
  return "(() => { const sel = " + js_string(selector) +
         "; return document.querySelector(sel) ? 'Element found: ' + sel : "
         "'Element not found: ' + sel; })()";
}

std::string wait_in_page(std::string_view wait_for, long long timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  const std::string limit = std::to_string(timeout_ms);
  // "load" is a reserved word here; other values are taken as selectors. readyState is checked
  // first because the load event fires once: a listener added after it would hear nothing and the
  // wait would run to its limit.
  if (wait_for == "load") {
    return "new Promise((resolve) => {\n"
           "  if (document.readyState === 'complete') { resolve('Page loaded'); return; }\n"
           "  const timer = setTimeout(() => resolve('Timeout waiting for page load'), " + limit + ");\n"
           "  window.addEventListener('load', () => { clearTimeout(timer); resolve('Page loaded'); });\n"
           "})";
  }
  // Looks before checking the time, so a limit of 0 still gives one look. With 500 ms the looks
  // come at about 0, 200, 400 and 600 ms, and the last reports the time-out.
  return "new Promise((resolve) => {\n"
         "  const sel = " + js_string(wait_for) + ";\n"
         "  const start = Date.now();\n"
         "  const look = () => {\n"
         "    if (document.querySelector(sel)) resolve('Element found: ' + sel);\n"
         "    else if (Date.now() - start >= " + limit + ") resolve('Timeout: element not found: ' + sel);\n"
         "    else setTimeout(look, 200);\n"
         "  };\n"
         "  look();\n"
         "})";
}

}  // namespace vexo::automation::page_scripts
