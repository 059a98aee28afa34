// Headless Chromium through npm playwright-core, with the flags every browser test uses.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const vendor = process.env.BRINDLEMOOR_VENDOR_DIR;
if (!vendor) throw new Error('BRINDLEMOOR_VENDOR_DIR must be set (ctest sets it)');

export const vendorModule = (dir, file) => import(pathToFileURL(path.join(vendor, dir, 'package', file)).href);
export const { chromium } = await vendorModule('playwright-core-1.57.0', 'index.mjs');

export const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
