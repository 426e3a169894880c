import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { FakeIntersectionObserver } from "./fakeIntersection";

vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
