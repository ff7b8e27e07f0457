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

export type SelectItem =
  | { kind: "star" }
  | { kind: "col"; name: string; alias?: string; cast?: string }
  | { kind: "embed"; rel: string; alias?: string; hint?: string; inner: boolean; items: SelectItem[] };

export type Op = "eq" | "neq" | "gt" | "gte" | "lt" | "lte" | "like" | "ilike" | "match" | "imatch" | "is" | "in" | "cs" | "cd" | "ov";

export interface Cond {
  kind: "cond";
  column: string;
  op: Op;
  negate: boolean;
  value: string | string[];
}

export interface Logic {
  kind: "logic";
  op: "and" | "or";
  negate: boolean;
  items: Array<Cond | Logic>;
}

export interface Order {
  column: string;
  desc: boolean;
  nulls?: "first" | "last";
}

const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const OPS = new Set<Op>(["eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch", "is", "in", "cs", "cd", "ov"]);
const RESERVED = new Set(["select", "order", "limit", "offset", "on_conflict", "columns", "or", "and", "not.or", "not.and"]);

const parseError = (what: string, text: string, details: string | null = null) =>
  new PgrstError(400, "PGRST100", `"failed to parse ${what} (${text})"`, details);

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

export function parseSelect(text: string): SelectItem[] {
  if (text.trim() === "") return [{ kind: "star" }];
  return splitTop(text).map((raw) => {
    const part = raw.trim();
    if (part === "*") return { kind: "star" };
    const embed = /^(?:([A-Za-z_]\w*):)?([A-Za-z_]\w*)((?:![A-Za-z_]\w*)*)\(([\s\S]*)\)$/.exec(part);
    if (embed) {
      const mods = embed[3].split("!").filter(Boolean);
      const inner = mods.includes("inner");
      const hint = mods.find((m) => m !== "inner" && m !== "left");
      return { kind: "embed", alias: embed[1], rel: embed[2], hint, inner, items: parseSelect(embed[4]) };
    }
    const col = /^(?:([A-Za-z_]\w*):)?([A-Za-z_]\w*)(?:::([a-z_][a-z0-9_]*(?:\[\])?))?$/.exec(part);
    if (col) return { kind: "col", alias: col[1], name: col[2], cast: col[3] };
    throw parseError("select parameter", text, `unexpected "${part}"`);
  });
}

/** Parses "[not.]op.value"; inside lists and logic trees values may be double-quoted. */
export function parseOpValue(column: string, text: string, nested: boolean): Cond {
  let rest = text;
  let negate = false;
  if (rest.startsWith("not.")) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf(".");
  const op = (dot < 0 ? rest : rest.slice(0, dot)) as Op;
  if (dot < 0 || !OPS.has(op)) throw parseError("filter", `${column}=${text}`, `unknown operator "${op}"`);
  const raw = rest.slice(dot + 1);
  if (op === "in") {
    const m = /^\(([\s\S]*)\)$/.exec(raw);
    if (!m) throw parseError("filter", `${column}=${text}`, "in needs a parenthesised list");
    const values = m[1] === "" ? [] : splitTop(m[1]).map(unquote);
    return { kind: "cond", column, op, negate, value: values };
  }
  if (op === "is") {
    const v = raw.toLowerCase();
    if (!["null", "not_null", "true", "false", "unknown"].includes(v)) throw parseError("filter", `${column}=${text}`, `unexpected "${raw}"`);
    return { kind: "cond", column, op, negate, value: v };
  }
  return { kind: "cond", column, op, negate, value: nested ? unquote(raw) : raw };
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
  if (!IDENT.test(column)) throw parseError("logic tree", whole, `unexpected "${item}"`);
  return parseOpValue(column, item.slice(dot + 1), true);
}

export function parseOrder(text: string): Order[] {
  return splitTop(text).map((part) => {
    const m = /^([A-Za-z_]\w*)(?:\.(asc|desc))?(?:\.(nullsfirst|nullslast))?$/.exec(part.trim());
    if (!m) throw parseError("order", text, `unexpected "${part}"`);
    return { column: m[1], desc: m[2] === "desc", nulls: m[3] === "nullsfirst" ? "first" : m[3] === "nullslast" ? "last" : undefined };
  });
}

function parseCount(name: string, v: string | null): number | undefined {
  if (v === null) return undefined;
  if (!/^\d+$/.test(v)) throw parseError(name, v);
  return Number(v);
}

export interface ReadRequest {
  select: SelectItem[];
  /** Filters by embedding path ("" for the table itself, "accounts" for an embedded one). */
  filters: Map<string, Array<Cond | Logic>>;
  order: Order[];
  limit?: number;
  offset?: number;
  on_conflict?: string[];
  columns?: string[];
}

/** Splits a query string into its select, filters (by embedding path), order and paging. */
export function parseQuery(params: URLSearchParams): ReadRequest {
  const req: ReadRequest = { select: parseSelect(params.get("select") ?? "*"), filters: new Map(), order: [] };
  const add = (path: string, c: Cond | Logic) => {
    const list = req.filters.get(path) ?? [];
    list.push(c);
    req.filters.set(path, list);
  };
  for (const [key, value] of params) {
    if (key === "select" || key === "limit" || key === "offset" || key === "on_conflict" || key === "columns") continue;
    if (key === "order") {
      req.order.push(...parseOrder(value));
      continue;
    }
    const parts = key.split(".");
    const last = parts.at(-1)!;
    const neg = parts.length >= 2 && parts.at(-2) === "not" && (last === "or" || last === "and");
    if (last === "or" || last === "and") {
      const path = parts.slice(0, neg ? -2 : -1).join(".");
      add(path, parseLogic(`${neg ? "not." : ""}${last}`, value));
      continue;
    }
    if (RESERVED.has(key)) continue;
    if (!parts.every((p) => IDENT.test(p))) throw parseError("filter", `${key}=${value}`, `unexpected "${key}"`);
    add(parts.slice(0, -1).join("."), parseOpValue(last, value, false));
  }
  req.limit = parseCount("limit", params.get("limit"));
  req.offset = parseCount("offset", params.get("offset"));
  const oc = params.get("on_conflict");
  if (oc !== null) req.on_conflict = oc.split(",").map((s) => s.trim());
  const cols = params.get("columns");
  if (cols !== null) req.columns = cols.split(",").map((s) => s.trim());
  return req;
}

export const q = (id: string) => `"${id.replace(/"/g, '""')}"`;

/** Builds SQL against a catalog; values collect in `params`. */
export class SqlBuilder {
  readonly params: unknown[] = [];
  private n = 0;

  constructor(readonly catalog: Catalog) {}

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

  cond(t: TableMeta, alias: string, c: Cond | Logic): string {
    if (c.kind === "logic") {
      const inner = c.items.map((i) => this.cond(t, alias, i)).join(c.op === "and" ? " AND " : " OR ");
      return `${c.negate ? "NOT " : ""}(${inner})`;
    }
    const col = `${alias}.${this.column(t, c.column)}`;
    const v = c.value;
    let sql: string;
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
        sql = `${col}::text LIKE ${this.param(String(v).replace(/\*/g, "%"))}`;
        break;
      case "ilike":
        sql = `${col}::text ILIKE ${this.param(String(v).replace(/\*/g, "%"))}`;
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
    }
    return c.negate ? `NOT (${sql})` : sql;
  }

  where(t: TableMeta, alias: string, conds: Array<Cond | Logic>): string[] {
    return conds.map((c) => this.cond(t, alias, c));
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

  /** Select-list expressions for `items` read from `alias` of table `t`; `path` names the embedding level. */
  selectList(t: TableMeta, alias: string, items: SelectItem[], filters: Map<string, Array<Cond | Logic>>, path: string, conds: string[]): string[] {
    const out: string[] = [];
    for (const it of items) {
      if (it.kind === "star") out.push(`${alias}.*`);
      else if (it.kind === "col") out.push(`${alias}.${this.column(t, it.name)}${it.cast ? `::${it.cast}` : ""} AS ${q(it.alias ?? it.name)}`);
      else {
        const { target, one, on } = this.relation(t, it.rel, it.hint);
        const name = it.alias ?? it.rel;
        const sub = path ? `${path}.${name}` : name;
        const own = filters.get(sub) ?? filters.get(path ? `${path}.${it.rel}` : it.rel) ?? [];
        const b = this.alias();
        const innerConds: string[] = [];
        const list = this.selectList(target, b, it.items, filters, sub, innerConds);
        const where = [on(alias, b), ...this.where(target, b, own), ...innerConds].join(" AND ");
        const rows = `SELECT ${list.join(", ")} FROM ${q(target.name)} AS ${b} WHERE ${where}`;
        out.push(
          one
            ? `(SELECT row_to_json(_e) FROM (${rows} LIMIT 1) AS _e) AS ${q(name)}`
            : `(SELECT coalesce(json_agg(_e), '[]'::json) FROM (${rows}) AS _e) AS ${q(name)}`,
        );
        if (it.inner) {
          const e = this.alias();
          const ec: string[] = [];
          this.selectList(target, e, it.items.filter((x) => x.kind === "embed" && x.inner), filters, sub, ec);
          conds.push(`EXISTS (SELECT 1 FROM ${q(target.name)} AS ${e} WHERE ${[on(alias, e), ...this.where(target, e, own), ...ec].join(" AND ")})`);
        }
      }
    }
    return out;
  }

  orderBy(t: TableMeta, alias: string, order: Order[]): string {
    if (!order.length) return "";
    return ` ORDER BY ${order
      .map((o) => `${alias}.${this.column(t, o.column)} ${o.desc ? "DESC" : "ASC"}${o.nulls ? ` NULLS ${o.nulls.toUpperCase()}` : ""}`)
      .join(", ")}`;
  }
}

/** Rows of a table as one JSON text, and the exact count of the rows that match. */
export function buildRead(catalog: Catalog, table: string, r: ReadRequest) {
  const where = (b: SqlBuilder, t: TableMeta) => {
    const conds: string[] = [];
    const list = b.selectList(t, "t0", r.select, r.filters, "", conds);
    const all = [...b.where(t, "t0", r.filters.get("") ?? []), ...conds];
    return { list, sql: all.length ? ` WHERE ${all.join(" AND ")}` : "" };
  };
  const b = new SqlBuilder(catalog);
  const t = b.table(table);
  checkPaths(r);
  const w = where(b, t);
  let paging = "";
  if (r.limit !== undefined) paging += ` LIMIT ${b.param(r.limit)}`;
  if (r.offset !== undefined) paging += ` OFFSET ${b.param(r.offset)}`;
  const sql = `SELECT coalesce(json_agg(_q), '[]'::json)::text AS body FROM (SELECT ${w.list.join(", ")} FROM ${q(t.name)} AS t0${w.sql}${b.orderBy(t, "t0", r.order)}${paging}) AS _q`;
  const cb = new SqlBuilder(catalog);
  const cw = where(cb, t);
  const countSql = `SELECT count(*)::int AS n FROM ${q(t.name)} AS t0${cw.sql}`;
  return { sql, params: b.params, countSql, countParams: cb.params };
}

/** Refuses filters on embedding paths that the select does not embed. */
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
  for (const path of r.filters.keys()) {
    if (!known.has(path)) throw new PgrstError(400, "PGRST108", `'${path}' is not an embedded resource in this request`, null, `Verify that '${path}' is included in the 'select' query parameter.`);
  }
}

export type WriteKind = "insert" | "update" | "delete";

export interface WriteOptions {
  kind: WriteKind;
  body?: unknown;
  /** Upsert: "merge" updates conflicting rows, "ignore" keeps them. */
  resolution?: "merge" | "ignore";
}

/** An insert, upsert, update or delete whose returned rows are shaped by `select`. */
export function buildWrite(catalog: Catalog, table: string, r: ReadRequest, w: WriteOptions) {
  const b = new SqlBuilder(catalog);
  const t = b.table(table);
  for (const path of r.filters.keys()) {
    if (path !== "") throw new PgrstError(400, "PGRST100", `filters on embedded resources are not allowed in writes ('${path}')`);
  }
  let cte: string;
  if (w.kind === "delete") {
    const where = b.where(t, "t0", r.filters.get("") ?? []);
    cte = `DELETE FROM ${q(t.name)} AS t0${where.length ? ` WHERE ${where.join(" AND ")}` : ""} RETURNING t0.*`;
  } else {
    const rows = w.kind === "insert" ? (Array.isArray(w.body) ? w.body : [w.body]) : [w.body];
    if (!rows.every((x) => x && typeof x === "object" && !Array.isArray(x))) {
      throw new PgrstError(400, "PGRST102", "Empty or invalid json");
    }
    const keys = r.columns ?? [...new Set(rows.flatMap((x) => Object.keys(x as object)))];
    for (const k of keys) {
      if (!t.columns.has(k)) throw new PgrstError(400, "PGRST204", `Could not find the '${k}' column of '${t.name}' in the schema cache`);
    }
    const cols = keys.map((k) => b.column(t, k));
    if (w.kind === "update") {
      if (rows.length !== 1) throw new PgrstError(400, "PGRST102", "Empty or invalid json");
      if (!cols.length) return { sql: `SELECT '[]' AS body`, params: [], empty: true };
      const where = b.where(t, "t0", r.filters.get("") ?? []);
      const data = b.param(JSON.stringify(rows[0]));
      cte = `UPDATE ${q(t.name)} AS t0 SET ${cols.map((c) => `${c} = _r.${c}`).join(", ")} FROM json_populate_record(NULL::${q(t.name)}, ${data}::json) AS _r${where.length ? ` WHERE ${where.join(" AND ")}` : ""} RETURNING t0.*`;
    } else {
      if (!rows.length) return { sql: `SELECT '[]' AS body`, params: [], empty: true };
      const data = b.param(JSON.stringify(rows));
      let conflict = "";
      if (w.resolution) {
        const target = (r.on_conflict ?? t.pk).map((c) => b.column(t, c));
        if (!target.length) throw new PgrstError(400, "PGRST100", `table ${t.name} has no primary key; on_conflict is required`);
        const updates = cols.filter((c) => !target.includes(c));
        conflict =
          w.resolution === "ignore" || !updates.length
            ? ` ON CONFLICT (${target.join(", ")}) DO NOTHING`
            : ` ON CONFLICT (${target.join(", ")}) DO UPDATE SET ${updates.map((c) => `${c} = EXCLUDED.${c}`).join(", ")}`;
      }
      cte = `INSERT INTO ${q(t.name)} AS t0 (${cols.join(", ")}) SELECT ${cols.join(", ")} FROM json_populate_recordset(NULL::${q(t.name)}, ${data}::json)${conflict} RETURNING t0.*`;
    }
  }
  const conds: string[] = [];
  const list = b.selectList(t, "t0", r.select, r.filters, "", conds);
  const sql = `WITH _w AS (${cte}) SELECT coalesce(json_agg(_q), '[]'::json)::text AS body FROM (SELECT ${list.join(", ")} FROM _w AS t0${b.orderBy(t, "t0", r.order)}) AS _q`;
  return { sql, params: b.params, empty: false };
}
