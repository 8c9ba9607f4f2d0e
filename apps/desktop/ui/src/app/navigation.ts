import { pages, type Page } from "../lib/app-context";

export type Route = { pair: string } | { page: Page };

/** What a location means: a pairing link to join, or a page (home for any
 *  hash that names none). */
export function route(hash: string, href: string): Route {
  if (hash.startsWith("#pair=")) return { pair: href };
  const name = hash.slice(2);
  return { page: (pages as readonly string[]).includes(name) ? (name as Page) : "home" };
}
