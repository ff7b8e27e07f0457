// Translation of PostgREST-style requests (select with embedded resources, filters, logic trees,
// order, limit, offset, writes with on_conflict) into parameterised SQL. Identifiers are checked
// against the catalog and quoted; every value travels as a parameter.

export class PgrstError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details: string | null = null,
    readonly hint: string | null = null,
  ) {
    super(message);
  }

  body() {
    return { code: this.code, details: this.details, hint: this.hint, message: this.message };
  }
}

export interface TableMeta {
  name: string;
  columns: Map<string, string>;
  pk: string[];
}

export interface ForeignKey {
  name: string;
  table: string;
  columns: string[];
  ref_table: string;
  ref_columns: string[];
}

export interface Catalog {
  tables: Map<string, TableMeta>;
  fks: ForeignKey[];
}

/** One step of a JSON path: `->key`, `->>key`, `->0`. */
export interface JsonStep {
  arrow: "->" | "->>";
  key: string | number;
}

export type SelectItem =
  | { kind: "star" }
  | { kind: "col"; name: string; json: JsonStep[]; alias?: string; cast?: string }
  | { kind: "embed"; rel: string; alias?: string; hint?: string; inner: boolean; spread: boolean; items: SelectItem[] };

export type Op =
  | "eq" | "neq" | "gt" | "gte" | "lt" | "lte" | "like" | "ilike" | "match" | "imatch" | "is" | "in" | "cs" | "cd" | "ov"
  | "fts" | "plfts" | "phfts" | "wfts";

export interface Cond {
  kind: "cond";
  column: string;
  json: JsonStep[];
  op: Op;
  negate: boolean;
  value: string | string[];
  /** `eq(any).{a,b}`: the value is an array literal compared with ANY or ALL. */
  quant?: "any" | "all";
  /** Text search configuration of `fts(english)` and its kin. */
  lang?: string;
}

export interface Logic {
  kind: "logic";
  op: "and" | "or";
  negate: boolean;
  items: Array<Cond | Logic>;
}

export interface Order {
  column: string;
  json: JsonStep[];
  /** `order=accounts(name)`: a column of a to-one embedded resource. */
  rel?: string;
  desc: boolean;
  nulls?: "first" | "last";
}

const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const COLREF = /^[A-Za-z_]\w*(?:->>?[A-Za-z0-9_$]+)*$/;
const OPS = new Set<Op>(["eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch", "is", "in", "cs", "cd", "ov", "fts", "plfts", "phfts", "wfts"]);
const QUANTIFIABLE = new Set<Op>(["eq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch"]);
const FTS = new Set<Op>(["fts", "plfts", "phfts", "wfts"]);
const RESERVED = new Set(["select", "order", "limit", "offset", "on_conflict", "columns"]);

const parseError = (what: string, text: string, details: string | null = null) =>
  new PgrstError(400, "PGRST100", `"failed to parse ${what} (${text})"`, details);

/** Splits "col->a->>b" into the column and its JSON path; undefined when it is not such a reference. */
export function parseColRef(text: string): { name: string; json: JsonStep[] } | undefined {
  if (!COLREF.test(text)) return undefined;
  const arrow = text.indexOf("->");
  if (arrow < 0) return { name: text, json: [] };
  const json: JsonStep[] = [];
  for (const m of text.slice(arrow).matchAll(/(->>?)([A-Za-z0-9_$]+)/g)) {
    json.push({ arrow: m[1] as JsonStep["arrow"], key: /^\d+$/.test(m[2]) ? Number(m[2]) : m[2] });
  }
  return { name: text.slice(0, arrow), json };
}

/** Splits at commas outside parentheses and double quotes. */
export function splitTop(s: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (quoted) {
      cur += ch;
      if (ch === "\\" && i + 1 < s.length) cur += s[++i];
      else if (ch === '"') quoted = false;
      continue;
    }
    if (ch === '"') quoted = true;
    else if (ch === "(") depth++;
    else if (ch === ")") depth--;
    if (depth < 0) throw parseError("list", s, "unbalanced parentheses");
    if (ch === "," && depth === 0) {
      out.push(cur);
      cur = "";
    } else cur += ch;
  }
  if (quoted || depth !== 0) throw parseError("list", s, "unbalanced quotes or parentheses");
  out.push(cur);
  return out;
}

/** A double-quoted list value loses its quotes and backslash escapes; others stay as they are. */
export function unquote(v: string): string {
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v.slice(1, -1).replace(/\\(.)/g, "$1");
  return v;
}

const AGGREGATES = new Set(["count", "sum", "avg", "min", "max"]);

export function parseSelect(text: string): SelectItem[] {
  if (text.trim() === "") return [{ kind: "star" }];
  return splitTop(text).map((raw): SelectItem => {
    const part = raw.trim();
    if (part === "*") return { kind: "star" };
    const embed = /^(\.\.\.)?(?:([A-Za-z_]\w*):)?([A-Za-z_]\w*)((?:![A-Za-z_]\w*)*)\(([\s\S]*)\)$/.exec(part);
    if (embed) {
      const [, spread, alias, rel, modText, inside] = embed;
      if (AGGREGATES.has(rel) && inside.trim() === "" && !modText) throw new PgrstError(400, "PGRST123", "Use of aggregate functions is not allowed");
      if (spread && alias) throw parseError("select parameter", text, `unexpected "${part}"`);
      const mods = modText.split("!").filter(Boolean);
      const inner = mods.includes("inner");
      const hint = mods.find((m) => m !== "inner" && m !== "left");
      // An empty embedding only filters (with !inner or `rel=not.is.null`) and is not in the answer.
      return { kind: "embed", alias, rel, hint, inner, spread: !!spread, items: inside.trim() === "" ? [] : parseSelect(inside) };
    }
    const col = /^(?:([A-Za-z_]\w*):)?([A-Za-z_]\w*(?:->>?[A-Za-z0-9_$]+)*)(?:::([a-z_][a-z0-9_]*(?:\[\])?))?$/.exec(part);
    if (col) {
      const ref = parseColRef(col[2])!;
      return { kind: "col", alias: col[1], name: ref.name, json: ref.json, cast: col[3] };
    }
    throw parseError("select parameter", text, `unexpected "${part}"`);
  });
}

/** Parses "[not.]op[(mod)].value"; inside lists and logic trees values may be double-quoted. */
export function parseOpValue(column: string, text: string, nested: boolean): Cond {
  const ref = parseColRef(column);
  if (!ref) throw parseError("filter", `${column}=${text}`, `unexpected "${column}"`);
  let rest = text;
  let negate = false;
  if (rest.startsWith("not.")) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf(".");
  const token = dot < 0 ? rest : rest.slice(0, dot);
  const m = /^([a-z]+)(?:\(([A-Za-z_]\w*)\))?$/.exec(token);
  const op = (m?.[1] ?? token) as Op;
  if (dot < 0 || !m || !OPS.has(op)) throw parseError("filter", `${column}=${text}`, `unknown operator "${token}"`);
  const base = { kind: "cond" as const, column: ref.name, json: ref.json, op, negate };
  const raw = rest.slice(dot + 1);
  const mod = m[2];
  if (mod !== undefined) {
    if (FTS.has(op)) return { ...base, value: nested ? unquote(raw) : raw, lang: mod };
    if (!QUANTIFIABLE.has(op) || (mod !== "any" && mod !== "all")) throw parseError("filter", `${column}=${text}`, `unexpected "(${mod})"`);
    if (!/^\{[\s\S]*\}$/.test(raw)) throw parseError("filter", `${column}=${text}`, `${op}(${mod}) needs a list in braces`);
    return { ...base, value: raw, quant: mod };
  }
  if (op === "in") {
    const list = /^\(([\s\S]*)\)$/.exec(raw);
    if (!list) throw parseError("filter", `${column}=${text}`, "in needs a parenthesised list");
    return { ...base, value: list[1] === "" ? [] : splitTop(list[1]).map(unquote) };
  }
  if (op === "is") {
    const v = raw.toLowerCase();
    if (!["null", "not_null", "true", "false", "unknown"].includes(v)) throw parseError("filter", `${column}=${text}`, `unexpected "${raw}"`);
    return { ...base, value: v };
  }
  return { ...base, value: nested ? unquote(raw) : raw };
}

/** Parses the value of an `or`/`and` parameter, "(cond,cond,and(...))". */
export function parseLogic(key: string, value: string): Logic {
  const negate = key.startsWith("not.");
  const op = (negate ? key.slice(4) : key) as "and" | "or";
  const m = /^\(([\s\S]*)\)$/.exec(value);
  if (!m || m[1] === "") throw parseError("logic tree", `${key}=${value}`, "expected a parenthesised list of conditions");
  return { kind: "logic", op, negate, items: splitTop(m[1]).map((item) => parseLogicItem(item, `${key}=${value}`)) };
}

function parseLogicItem(item: string, whole: string): Cond | Logic {
  const nested = /^(not\.)?(and|or)(\([\s\S]*\))$/.exec(item);
  if (nested) return parseLogic(`${nested[1] ?? ""}${nested[2]}`, nested[3]);
  const dot = item.indexOf(".");
  const column = dot < 0 ? "" : item.slice(0, dot);
  if (!parseColRef(column)) throw parseError("logic tree", whole, `unexpected "${item}"`);
  return parseOpValue(column, item.slice(dot + 1), true);
}

const ORDER_TERM = /^(?:([A-Za-z_]\w*)\(([A-Za-z_]\w*(?:->>?[A-Za-z0-9_$]+)*)\)|([A-Za-z_]\w*(?:->>?[A-Za-z0-9_$]+)*))(?:\.(asc|desc))?(?:\.(nullsfirst|nullslast))?$/;

export function parseOrder(text: string): Order[] {
  return splitTop(text).map((part) => {
    const m = ORDER_TERM.exec(part.trim());
    if (!m) throw parseError("order", text, `unexpected "${part}"`);
    const ref = parseColRef(m[2] ?? m[3])!;
    return { column: ref.name, json: ref.json, rel: m[1], desc: m[4] === "desc", nulls: m[5] === "nullsfirst" ? "first" : m[5] === "nullslast" ? "last" : undefined };
  });
}

function parseCount(name: string, v: string | null): number | undefined {
  if (v === null) return undefined;
  if (!/^\d+$/.test(v)) throw parseError(name, v);
  return Number(v);
}

export interface Paging {
  limit?: number;
  offset?: number;
}

export interface ReadRequest {
  select: SelectItem[];
  /** Filters by embedding path ("" for the table itself, "accounts" for an embedded one). */
  filters: Map<string, Array<Cond | Logic>>;
  order: Order[];
  limit?: number;
  offset?: number;
  /** Order and paging inside embedded resources (`accounts.order=name`, `accounts.limit=1`), by path. */
  embedOrder: Map<string, Order[]>;
  embedPaging: Map<string, Paging>;
  on_conflict?: string[];
  columns?: string[];
}

/** Splits a query string into its select, filters (by embedding path), order and paging. */
export function parseQuery(params: URLSearchParams): ReadRequest {
  const req: ReadRequest = { select: parseSelect(params.get("select") ?? "*"), filters: new Map(), order: [], embedOrder: new Map(), embedPaging: new Map() };
  const add = (path: string, c: Cond | Logic) => {
    const list = req.filters.get(path) ?? [];
    list.push(c);
    req.filters.set(path, list);
  };
  for (const [key, value] of params) {
    if (key === "select" || key === "on_conflict" || key === "columns") continue;
    const parts = key.split(".");
    const last = parts.at(-1)!;
    if (last === "order" || last === "limit" || last === "offset") {
      const pathParts = parts.slice(0, -1);
      if (!pathParts.every((p) => IDENT.test(p))) throw parseError(last, `${key}=${value}`, `unexpected "${key}"`);
      const path = pathParts.join(".");
      if (last === "order") {
        if (!path) req.order.push(...parseOrder(value));
        else req.embedOrder.set(path, [...(req.embedOrder.get(path) ?? []), ...parseOrder(value)]);
      } else if (path) req.embedPaging.set(path, { ...req.embedPaging.get(path), [last]: parseCount(last, value) });
      continue;
    }
    const neg = parts.length >= 2 && parts.at(-2) === "not" && (last === "or" || last === "and");
    if (last === "or" || last === "and") {
      const path = parts.slice(0, neg ? -2 : -1).join(".");
      add(path, parseLogic(`${neg ? "not." : ""}${last}`, value));
      continue;
    }
    if (RESERVED.has(key)) continue;
    if (!parts.slice(0, -1).every((p) => IDENT.test(p)) || !parseColRef(last)) throw parseError("filter", `${key}=${value}`, `unexpected "${key}"`);
    add(parts.slice(0, -1).join("."), parseOpValue(last, value, false));
  }
  req.limit = parseCount("limit", params.get("limit"));
  req.offset = parseCount("offset", params.get("offset"));
  const oc = params.get("on_conflict");
  if (oc !== null) req.on_conflict = oc.split(",").map((s) => s.trim());
  const cols = params.get("columns");
  if (cols !== null) req.columns = splitTop(cols).map((s) => unquote(s.trim()));
  return req;
}

export const q = (id: string) => `"${id.replace(/"/g, '""')}"`;

type EmbedItem = Extract<SelectItem, { kind: "embed" }>;

const emptyRequest = (): ReadRequest => parseQuery(new URLSearchParams());

/** Builds SQL against a catalog for one request; values collect in `params`. */
export class SqlBuilder {
  readonly params: unknown[] = [];
  private n = 0;

  constructor(
    readonly catalog: Catalog,
    readonly r: ReadRequest = emptyRequest(),
  ) {}

  param(v: unknown): string {
    this.params.push(v);
    return `$${this.params.length}`;
  }

  alias(): string {
    return `t${++this.n}`;
  }

  table(name: string): TableMeta {
    const t = this.catalog.tables.get(name);
    if (!t) throw new PgrstError(404, "PGRST205", `Could not find the table 'public.${name}' in the schema cache`);
    return t;
  }

  column(t: TableMeta, col: string): string {
    if (!t.columns.has(col)) throw new PgrstError(400, "42703", `column ${t.name}.${col} does not exist`);
    return q(col);
  }

  /** A column with its JSON path; keys are checked names, so they go in as literals. */
  colExpr(t: TableMeta, alias: string, name: string, json: JsonStep[] = []): string {
    let sql = `${alias}.${this.column(t, name)}`;
    for (const s of json) sql += `${s.arrow}${typeof s.key === "number" ? s.key : `'${s.key}'`}`;
    return sql;
  }

  /** The embedding path of an item under `path`, and the filters it owns (named by alias or by relation). */
  private sub(path: string, it: EmbedItem): { sub: string; own: Array<Cond | Logic> } {
    const sub = path ? `${path}.${it.alias ?? it.rel}` : (it.alias ?? it.rel);
    const own = this.r.filters.get(sub) ?? this.r.filters.get(path ? `${path}.${it.rel}` : it.rel) ?? [];
    return { sub, own };
  }

  cond(t: TableMeta, alias: string, c: Cond | Logic, embeds: Map<string, EmbedItem> = new Map(), path = ""): string {
    if (c.kind === "logic") {
      const inner = c.items.map((i) => this.cond(t, alias, i, embeds, path)).join(c.op === "and" ? " AND " : " OR ");
      return `${c.negate ? "NOT " : ""}(${inner})`;
    }
    const embed = !t.columns.has(c.column) && !c.json.length ? embeds.get(c.column) : undefined;
    if (embed && c.op === "is" && c.value === "null") {
      // `rel=is.null`: no related row passes the embedding's filters; `rel=not.is.null`: one does.
      const exists = this.exists(t, alias, embed, path);
      return c.negate ? exists : `NOT ${exists}`;
    }
    const col = this.colExpr(t, alias, c.column, c.json);
    const v = c.value;
    const pattern = (x: string) => x.replace(/\*/g, "%");
    let sql: string;
    if (c.quant) {
      const quant = c.quant.toUpperCase();
      const sqlOp = { eq: "=", gt: ">", gte: ">=", lt: "<", lte: "<=", like: "LIKE", ilike: "ILIKE", match: "~", imatch: "~*" }[c.op as string]!;
      const text = ["like", "ilike", "match", "imatch"].includes(c.op);
      sql = text ? `${col}::text ${sqlOp} ${quant}(${this.param(c.op.endsWith("like") ? pattern(String(v)) : v)}::text[])` : `${col} ${sqlOp} ${quant}(${this.param(v)})`;
      return c.negate ? `NOT (${sql})` : sql;
    }
    switch (c.op) {
      case "eq":
        sql = `${col} = ${this.param(v)}`;
        break;
      case "neq":
        sql = `${col} <> ${this.param(v)}`;
        break;
      case "gt":
        sql = `${col} > ${this.param(v)}`;
        break;
      case "gte":
        sql = `${col} >= ${this.param(v)}`;
        break;
      case "lt":
        sql = `${col} < ${this.param(v)}`;
        break;
      case "lte":
        sql = `${col} <= ${this.param(v)}`;
        break;
      case "like":
        sql = `${col}::text LIKE ${this.param(pattern(String(v)))}`;
        break;
      case "ilike":
        sql = `${col}::text ILIKE ${this.param(pattern(String(v)))}`;
        break;
      case "match":
        sql = `${col}::text ~ ${this.param(v)}`;
        break;
      case "imatch":
        sql = `${col}::text ~* ${this.param(v)}`;
        break;
      case "is":
        sql = `${col} IS ${{ null: "NULL", not_null: "NOT NULL", true: "TRUE", false: "FALSE", unknown: "UNKNOWN" }[v as string]}`;
        break;
      case "in":
        sql = (v as string[]).length ? `${col} IN (${(v as string[]).map((x) => this.param(x)).join(", ")})` : "FALSE";
        break;
      case "cs":
        sql = `${col} @> ${this.param(v)}`;
        break;
      case "cd":
        sql = `${col} <@ ${this.param(v)}`;
        break;
      case "ov":
        sql = `${col} && ${this.param(v)}`;
        break;
      case "fts":
      case "plfts":
      case "phfts":
      case "wfts": {
        const fn = { fts: "to_tsquery", plfts: "plainto_tsquery", phfts: "phraseto_tsquery", wfts: "websearch_to_tsquery" }[c.op];
        const cfg = c.lang === undefined ? "" : `${this.param(c.lang)}::regconfig, `;
        const doc = t.columns.get(c.column) === "tsvector" && !c.json.length ? col : `to_tsvector(${cfg}${col})`;
        sql = `${doc} @@ ${fn}(${c.lang === undefined ? "" : `${this.param(c.lang)}::regconfig, `}${this.param(v)})`;
        break;
      }
    }
    return c.negate ? `NOT (${sql})` : sql;
  }

  where(t: TableMeta, alias: string, conds: Array<Cond | Logic>, embeds: Map<string, EmbedItem> = new Map(), path = ""): string[] {
    return conds.map((c) => this.cond(t, alias, c, embeds, path));
  }

  /** The join between a table and a resource it embeds, and whether it gives one row or many. */
  relation(from: TableMeta, rel: string, hint?: string): { target: TableMeta; one: boolean; on: (a: string, b: string) => string } {
    const target = this.catalog.tables.get(rel);
    if (!target) throw new PgrstError(400, "PGRST200", `Could not find a relationship between '${from.name}' and '${rel}' in the schema cache`);
    const fits = (fk: ForeignKey) => hint === undefined || fk.name === hint || fk.columns.includes(hint);
    const m2o = this.catalog.fks.filter((fk) => fk.table === from.name && fk.ref_table === rel && fits(fk));
    const o2m = this.catalog.fks.filter((fk) => fk.table === rel && fk.ref_table === from.name && fits(fk));
    const all = [...m2o.map((fk) => ({ fk, one: true })), ...o2m.map((fk) => ({ fk, one: false }))];
    if (all.length === 0) throw new PgrstError(400, "PGRST200", `Could not find a relationship between '${from.name}' and '${rel}' in the schema cache`);
    if (all.length > 1) throw new PgrstError(300, "PGRST201", `Could not embed because more than one relationship was found for '${from.name}' and '${rel}'`);
    const { fk, one } = all[0];
    const on = (a: string, b: string) =>
      fk.columns
        .map((c, i) => (one ? `${b}.${q(fk.ref_columns[i])} = ${a}.${q(c)}` : `${b}.${q(c)} = ${a}.${q(fk.ref_columns[i])}`))
        .join(" AND ");
    return { target, one, on };
  }

  /** The embedded resources of one level, by the names a filter may use for them. */
  private embedsOf(items: SelectItem[]): Map<string, EmbedItem> {
    const m = new Map<string, EmbedItem>();
    for (const it of items) {
      if (it.kind !== "embed") continue;
      m.set(it.rel, it);
      if (it.alias) m.set(it.alias, it);
    }
    return m;
  }

  /** Conditions on the rows of one level: its filters and the existence of its inner embeddings. */
  levelWhere(t: TableMeta, alias: string, items: SelectItem[], path: string, own: Array<Cond | Logic>): string[] {
    const conds = this.where(t, alias, own, this.embedsOf(items), path);
    for (const it of items) if (it.kind === "embed" && it.inner) conds.push(this.exists(t, alias, it, path));
    return conds;
  }

  /** EXISTS of a related row that passes an embedding's own filters. */
  exists(t: TableMeta, alias: string, it: EmbedItem, path: string): string {
    const { target, on } = this.relation(t, it.rel, it.hint);
    const { sub, own } = this.sub(path, it);
    const e = this.alias();
    return `EXISTS (SELECT 1 FROM ${q(target.name)} AS ${e} WHERE ${[on(alias, e), ...this.levelWhere(target, e, it.items, sub, own)].join(" AND ")})`;
  }

  /** Select-list expressions for `items` read from `alias` of table `t`; lateral joins for spread embeddings go to `joins`. */
  selectList(t: TableMeta, alias: string, items: SelectItem[], path: string, joins: string[]): string[] {
    const out: string[] = [];
    for (const it of items) {
      if (it.kind === "star") out.push(`${alias}.*`);
      else if (it.kind === "col") {
        const expr = this.colExpr(t, alias, it.name, it.json);
        const last = it.json.at(-1)?.key;
        const name = it.alias ?? (typeof last === "string" ? last : it.name);
        out.push(`${it.cast ? (it.json.length ? `(${expr})` : expr) + `::${it.cast}` : expr} AS ${q(name)}`);
      } else {
        const { target, one, on } = this.relation(t, it.rel, it.hint);
        const { sub, own } = this.sub(path, it);
        if (it.spread && !one) {
          throw new PgrstError(400, "PGRST119", `A spread operation on '${it.rel}' is not possible`, `'${t.name}' and '${it.rel}' do not form a many-to-one or one-to-one relationship`);
        }
        if (!it.items.length) continue;
        const name = it.alias ?? it.rel;
        const b = this.alias();
        const only = it.items.length === 1 ? it.items[0] : undefined;
        if (!it.spread && only?.kind === "col" && only.name === "count" && !only.json.length && !target.columns.has("count")) {
          const where = [on(alias, b), ...this.levelWhere(target, b, [], sub, own)].join(" AND ");
          const count = `json_build_object('count', count(*))`;
          out.push(`(SELECT ${one ? count : `json_build_array(${count})`} FROM ${q(target.name)} AS ${b} WHERE ${where}) AS ${q(only.alias ?? name)}`);
          continue;
        }
        const innerJoins: string[] = [];
        const list = this.selectList(target, b, it.items, sub, innerJoins);
        const where = [on(alias, b), ...this.levelWhere(target, b, it.items, sub, own)].join(" AND ");
        // Paging means something for a to-many embedding only; a to-one one gives its first row.
        const paging = one ? undefined : this.r.embedPaging.get(sub);
        const tail = `${this.orderBy(target, b, this.r.embedOrder.get(sub) ?? [], it.items, sub)}${paging?.limit !== undefined ? ` LIMIT ${paging.limit}` : ""}${paging?.offset !== undefined ? ` OFFSET ${paging.offset}` : ""}`;
        const rows = `SELECT ${list.join(", ")} FROM ${q(target.name)} AS ${b}${innerJoins.map((j) => ` ${j}`).join("")} WHERE ${where}${tail}`;
        if (it.spread) {
          const s = this.alias();
          joins.push(`LEFT JOIN LATERAL (${rows} LIMIT 1) AS ${s} ON TRUE`);
          out.push(`${s}.*`);
        } else {
          out.push(
            one
              ? `(SELECT row_to_json(_e) FROM (${rows} LIMIT 1) AS _e) AS ${q(name)}`
              : `(SELECT coalesce(json_agg(_e), '[]'::json) FROM (${rows}) AS _e) AS ${q(name)}`,
          );
        }
      }
    }
    return out;
  }

  orderBy(t: TableMeta, alias: string, order: Order[], items: SelectItem[] = [], path = ""): string {
    if (!order.length) return "";
    const embeds = this.embedsOf(items);
    const term = (o: Order) => {
      if (o.rel === undefined) return this.colExpr(t, alias, o.column, o.json);
      // A column of a to-one embedding of this level, as its row (with the embedding's filters) gives it.
      const it = embeds.get(o.rel);
      if (!it) throw new PgrstError(400, "PGRST108", `'${o.rel}' is not an embedded resource in this request`, null, `Verify that '${o.rel}' is included in the 'select' query parameter.`);
      const { target, one, on } = this.relation(t, it.rel, it.hint);
      if (!one) throw new PgrstError(400, "PGRST118", `A related order on '${o.rel}' is not possible`, `'${t.name}' and '${it.rel}' do not form a many-to-one or one-to-one relationship`);
      const { sub, own } = this.sub(path, it);
      const b = this.alias();
      return `(SELECT ${this.colExpr(target, b, o.column, o.json)} FROM ${q(target.name)} AS ${b} WHERE ${[on(alias, b), ...this.levelWhere(target, b, it.items, sub, own)].join(" AND ")} LIMIT 1)`;
    };
    return ` ORDER BY ${order.map((o) => `${term(o)} ${o.desc ? "DESC" : "ASC"}${o.nulls ? ` NULLS ${o.nulls.toUpperCase()}` : ""}`).join(", ")}`;
  }
}

/** What a read selects from: a table, or the rows of a remote procedure. */
export interface Source {
  meta: TableMeta;
  /** The FROM item; values (the procedure's arguments) go into the builder. */
  from: (b: SqlBuilder) => string;
}

export interface ReadOptions {
  /** The most rows one answer holds (the service's max-rows). */
  maxRows?: number;
}

/** Rows of a table as one JSON text, and the exact count of the rows that match. */
export function buildRead(catalog: Catalog, table: string | Source, r: ReadRequest, opts: ReadOptions = {}) {
  const level = (b: SqlBuilder) => {
    const src = typeof table === "string" ? { meta: b.table(table), from: () => q(table) } : table;
    const t = src.meta;
    const from = src.from(b);
    const joins: string[] = [];
    const list = b.selectList(t, "t0", r.select, "", joins);
    const conds = b.levelWhere(t, "t0", r.select, "", r.filters.get("") ?? []);
    return { t, from: `${from} AS t0${joins.map((j) => ` ${j}`).join("")}`, list, where: conds.length ? ` WHERE ${conds.join(" AND ")}` : "" };
  };
  const b = new SqlBuilder(catalog, r);
  const m = level(b);
  checkPaths(r);
  const order = b.orderBy(m.t, "t0", r.order, r.select, "");
  const limit = opts.maxRows === undefined ? r.limit : Math.min(r.limit ?? opts.maxRows, opts.maxRows);
  let paging = "";
  if (limit !== undefined) paging += ` LIMIT ${b.param(limit)}`;
  if (r.offset !== undefined) paging += ` OFFSET ${b.param(r.offset)}`;
  const sql = `SELECT coalesce(json_agg(_q), '[]'::json)::text AS body FROM (SELECT ${m.list.join(", ")} FROM ${m.from}${m.where}${order}${paging}) AS _q`;
  const cb = new SqlBuilder(catalog, r);
  const c = level(cb);
  const countSql = `SELECT count(*)::int AS n FROM (SELECT ${c.list.join(", ")} FROM ${c.from}${c.where}) AS _c`;
  return { sql, params: b.params, countSql, countParams: cb.params };
}

/** Refuses filters, orders and paging on embedding paths that the select does not embed. */
function checkPaths(r: ReadRequest) {
  const known = new Set<string>([""]);
  const walk = (items: SelectItem[], path: string) => {
    for (const it of items) {
      if (it.kind !== "embed") continue;
      for (const name of new Set([it.alias ?? it.rel, it.rel])) {
        const p = path ? `${path}.${name}` : name;
        known.add(p);
        walk(it.items, p);
      }
    }
  };
  walk(r.select, "");
  for (const path of [...r.filters.keys(), ...r.embedOrder.keys(), ...r.embedPaging.keys()]) {
    if (!known.has(path)) throw new PgrstError(400, "PGRST108", `'${path}' is not an embedded resource in this request`, null, `Verify that '${path}' is included in the 'select' query parameter.`);
  }
}

export type WriteKind = "insert" | "update" | "delete";

export interface WriteOptions {
  kind: WriteKind;
  body?: unknown;
  /** Upsert: "merge" updates conflicting rows, "ignore" keeps them. */
  resolution?: "merge" | "ignore";
  /** `Prefer: missing=default`: a key missing from a row takes the column's default, not null. */
  missingDefault?: boolean;
}

/** An insert, upsert, update or delete whose returned rows are shaped by `select`; `n` is the number of rows written. */
export function buildWrite(catalog: Catalog, table: string, r: ReadRequest, w: WriteOptions) {
  const b = new SqlBuilder(catalog, r);
  const t = b.table(table);
  for (const path of r.filters.keys()) {
    if (path !== "") throw new PgrstError(400, "PGRST100", `filters on embedded resources are not allowed in writes ('${path}')`);
  }
  const topFilters = r.filters.get("") ?? [];
  if (w.kind !== "insert" && !topFilters.length) {
    // The hosted database refuses a whole-table UPDATE or DELETE.
    throw new PgrstError(400, "21000", `${w.kind.toUpperCase()} requires a WHERE clause`);
  }
  const empty = { sql: `SELECT '[]' AS body, 0 AS n`, params: [], empty: true };
  let cte: string;
  if (w.kind === "delete") {
    const where = b.where(t, "t0", topFilters);
    cte = `DELETE FROM ${q(t.name)} AS t0 WHERE ${where.join(" AND ")} RETURNING t0.*`;
  } else {
    const rows = w.kind === "insert" ? (Array.isArray(w.body) ? w.body : [w.body]) : [w.body];
    if (!rows.every((x) => x && typeof x === "object" && !Array.isArray(x))) {
      throw new PgrstError(400, "PGRST102", "Empty or invalid json");
    }
    // Without `columns` every object of an array must have the same keys, as the service requires.
    const keyText = (x: unknown) => Object.keys(x as object).sort().join(",");
    if (r.columns === undefined && rows.some((x) => keyText(x) !== keyText(rows[0]))) throw new PgrstError(400, "PGRST102", "All object keys must match");
    const keys = r.columns ?? Object.keys(rows[0] ?? {});
    for (const k of keys) {
      if (!t.columns.has(k)) throw new PgrstError(400, "PGRST204", `Could not find the '${k}' column of '${t.name}' in the schema cache`);
    }
    const cols = keys.map((k) => b.column(t, k));
    if (w.kind === "update") {
      if (rows.length !== 1) throw new PgrstError(400, "PGRST102", "Empty or invalid json");
      if (!cols.length) return empty;
      const where = b.where(t, "t0", topFilters);
      const data = b.param(JSON.stringify(rows[0]));
      cte = `UPDATE ${q(t.name)} AS t0 SET ${cols.map((c) => `${c} = _r.${c}`).join(", ")} FROM json_populate_record(NULL::${q(t.name)}, ${data}::json) AS _r WHERE ${where.join(" AND ")} RETURNING t0.*`;
    } else {
      if (!rows.length) return empty;
      let conflict = "";
      if (w.resolution) {
        const target = (r.on_conflict ?? t.pk).map((c) => b.column(t, c));
        if (!target.length) throw new PgrstError(400, "PGRST100", `table ${t.name} has no primary key; on_conflict is required`);
        // When every column sent is a conflict column, the row is still "updated" so that it comes back.
        const updates = cols.filter((c) => !target.includes(c));
        const set = updates.length ? updates : target;
        conflict =
          w.resolution === "ignore"
            ? ` ON CONFLICT (${target.join(", ")}) DO NOTHING`
            : ` ON CONFLICT (${target.join(", ")}) DO UPDATE SET ${set.map((c) => `${c} = EXCLUDED.${c}`).join(", ")}`;
      }
      if (w.missingDefault) {
        const values = rows.map((row) => {
          const data = b.param(JSON.stringify(row));
          return `(${keys.map((k, i) => (Object.hasOwn(row as object, k) ? `(json_populate_record(NULL::${q(t.name)}, ${data}::json)).${cols[i]}` : "DEFAULT")).join(", ")})`;
        });
        cte = `INSERT INTO ${q(t.name)} AS t0 (${cols.join(", ")}) VALUES ${values.join(", ")}${conflict} RETURNING t0.*`;
      } else {
        const data = b.param(JSON.stringify(rows));
        cte = `INSERT INTO ${q(t.name)} AS t0 (${cols.join(", ")}) SELECT ${cols.join(", ")} FROM json_populate_recordset(NULL::${q(t.name)}, ${data}::json)${conflict} RETURNING t0.*`;
      }
    }
  }
  const joins: string[] = [];
  const list = b.selectList(t, "t0", r.select, "", joins);
  const sql = `WITH _w AS (${cte}) SELECT coalesce(json_agg(_q), '[]'::json)::text AS body, (SELECT count(*) FROM _w)::int AS n FROM (SELECT ${list.join(", ")} FROM _w AS t0${joins.map((j) => ` ${j}`).join("")}${b.orderBy(t, "t0", r.order, r.select, "")}) AS _q`;
  return { sql, params: b.params, empty: false };
}
