// What the page's scripts use that none of them defines: the shell's bridge (put into the page
// before its scripts), the hosted backend's client library (vendor/supabase.js, not checked here)
// and the configuration values the build writes into config.js. Everything else the scripts call
// must be defined by one of them.

interface BrindlemoorUnlisten { (): Promise<void> | void }

interface BrindlemoorBridge {
  core: { invoke(command: string, args?: object): Promise<any> };
  app: { getVersion(): Promise<string>; getName(): Promise<string> };
  event: {
    listen(event: string, handler: (event: { event: string; id: number; payload: any }) => void, options?: object): Promise<BrindlemoorUnlisten>;
    once(event: string, handler: (event: { event: string; id: number; payload: any }) => void, options?: object): Promise<BrindlemoorUnlisten>;
    emit(event: string, payload?: any): Promise<void>;
  };
  process: { relaunch(): Promise<void>; exit(code?: number): Promise<void> };
  opener: {
    openUrl(url: string, openWith?: string): Promise<void>;
    openPath(path: string, openWith?: string): Promise<void>;
    revealItemInDir(path: string | string[]): Promise<void>;
  };
  dialog: { open(options?: object): Promise<any>; save(options?: object): Promise<any>; message(text: string, options?: object): Promise<any> };
  deepLink: { getCurrent(): Promise<string[] | null>; onOpenUrl(handler: (urls: string[]) => void): Promise<BrindlemoorUnlisten> };
  updater: { check(options?: object): Promise<any> };
}

interface QuillsteadConfig {
  SUPABASE_URL: string;
  SUPABASE_ANON_KEY: string;
  AUTH_REDIRECT: string;
  AUTH_WEB_URL: string;
  APP_VERSION: string;
  AUTH_EMAIL: boolean;
  // Set only by a deployment or a test: "store" marks a store build.
  DISTRIBUTION?: string;
}

interface Window {
  __BRINDLEMOOR__: BrindlemoorBridge;
  QUILLSTEAD_CONFIG: QuillsteadConfig;
  // The hosted backend's client library; absent from a page built without it.
  supabase?: { createClient(url: string, key: string, options?: object): any };
  // A test's factor for every scaled animation duration; nothing in the page sets it.
  __animSlow?: number;
  // Older WebKit names the audio context so.
  webkitAudioContext?: typeof AudioContext;
  // Set by the program's own window on an X11 desktop, before the page's scripts.
  __BRINDLEMOOR_X11__?: boolean;
}

interface Navigator {
  // Chromium's client hints; WebKit has none.
  userAgentData?: { platform: string; getHighEntropyValues(hints: string[]): Promise<{ platformVersion?: string }> };
}
