// For tests: a stand-in for the hosted-database client that records each query the code builds
// (table, operation, columns, values, filters, order, limit, range, single) and answers it from a
// handler, so a test can keep its rows in plain arrays and check what was asked.
import type { SupabaseClient } from "@supabase/supabase-js";

export type Filter = [op: string, column: string, value: unknown];

export interface RecordedQuery {
  table: string;
  op: "select" | "insert" | "update" | "upsert" | "delete";
  columns?: string;
  values?: unknown;
  options?: unknown;
  filters: Filter[];
  order?: [column: string, ascending: boolean];
  limit?: number;
  range?: [from: number, to: number];
  single?: "single" | "maybe";
}

export interface Answer {
  data?: unknown;
  error?: { message: string } | null;
  count?: number | null;
}

export type Handler = (q: RecordedQuery) => Answer | Promise<Answer>;

export interface FakeDb {
  client: SupabaseClient;
  queries: RecordedQuery[];
}

export function fakeDb(handler: Handler): FakeDb {
  const queries: RecordedQuery[] = [];
  const from = (table: string) => {
    const q: RecordedQuery = { table, op: "select", filters: [] };
    const builder: Record<string, unknown> = {};
    const chain = (fn: (...a: any[]) => void) => (...a: any[]) => {
      fn(...a);
      return builder;
    };
    Object.assign(builder, {
      select: chain((columns?: string) => {
        if (q.op === "select") q.columns = columns ?? "*";
      }),
      insert: chain((values: unknown) => Object.assign(q, { op: "insert", values })),
      update: chain((values: unknown) => Object.assign(q, { op: "update", values })),
      upsert: chain((values: unknown, options?: unknown) => Object.assign(q, { op: "upsert", values, options })),
      delete: chain(() => Object.assign(q, { op: "delete" })),
      order: chain((column: string, o?: { ascending?: boolean }) => (q.order = [column, o?.ascending ?? true])),
      limit: chain((n: number) => (q.limit = n)),
      range: chain((from: number, to: number) => (q.range = [from, to])),
      single: chain(() => (q.single = "single")),
      maybeSingle: chain(() => (q.single = "maybe")),
      then: (ok: (a: Answer) => unknown, fail?: (e: unknown) => unknown) => {
        queries.push(q);
        return Promise.resolve()
          .then(() => handler(q))
          .then((a) => ({ data: a.data ?? null, error: a.error ?? null, count: a.count ?? null }))
          .then(ok, fail);
      },
    });
    for (const op of ["eq", "neq", "in", "is", "lt", "gt", "ilike", "or", "not"]) {
      builder[op] = chain((column: string, ...rest: unknown[]) => q.filters.push([op, column, rest.length > 1 ? rest : rest[0]]));
    }
    return builder;
  };
  return { client: { from } as unknown as SupabaseClient, queries };
}

/** The value a query filters a column on with eq. */
export function eqOf(q: RecordedQuery, column: string): unknown {
  return q.filters.find(([op, c]) => op === "eq" && c === column)?.[2];
}
