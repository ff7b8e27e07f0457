"use client";

import { useCallback, useEffect, useState } from "react";
import db from "../lib/db";

export function useCollection(name) {
  const collection = db.collection(name);
  const [items, setItems] = useState([]);
  const [loading, setLoading] = useState(true);

  const refresh = useCallback(async () => {
    setLoading(true);
    const all = await collection.getAll();
    setItems(all);
    setLoading(false);
  }, [collection]);

  useEffect(() => {
    refresh();
    return collection.subscribe(refresh);
  }, [collection, refresh]);

  return {
    items,
    loading,
    create: (data) => collection.create(data),
    update: (id, data) => collection.update(id, data),
    remove: (id) => collection.delete(id),
    clear: () => collection.clear(),
    count: items.length,
    refresh,
    getById: (id) => collection.getById(id),
    find: (test) => items.filter(test),
  };
}
