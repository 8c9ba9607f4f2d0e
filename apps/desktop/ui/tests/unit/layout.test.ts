import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { expect, it } from "vitest";

// Imports go shared (lib, components) -> features -> app, never back, and a
// feature never reaches into another feature.
const src = resolve(__dirname, "../../src");
const files: string[] = [];
const walk = (dir: string) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.tsx?$/.test(name)) files.push(path);
  }
};
walk(src);

const layer = (path: string) => {
  const [top, second] = relative(src, path).split("/");
  if (top === "app" || top === "main.tsx") return { rank: 2, feature: "" };
  if (top === "features") return { rank: 1, feature: second };
  return { rank: 0, feature: "" };
};

it("imports follow the layers", () => {
  const wrong: string[] = [];
  for (const file of files) {
    const from = layer(file);
    for (const m of readFileSync(file, "utf8").matchAll(/from\s+"(\.[^"]+)"/g)) {
      const target = resolve(dirname(file), m[1]);
      const to = layer(target);
      const crossFeature = from.rank === 1 && to.rank === 1 && from.feature !== to.feature;
      if (to.rank > from.rank || crossFeature) wrong.push(`${relative(src, file)} -> ${m[1]}`);
    }
  }
  expect(files.length).toBeGreaterThan(10);
  expect(wrong).toEqual([]);
});

it("file names are kebab-case", () => {
  expect(files.map((f) => relative(src, f)).filter((f) => !/^[a-z0-9/.-]+$/.test(f))).toEqual([]);
});
