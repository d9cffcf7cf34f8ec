import { defineConfig } from 'vite';

// The dev server injects styles inline; the built page never does, so only dev relaxes the policy.
const devStylePolicy = {
  name: 'dev-style-policy',
  apply: 'serve',
  transformIndexHtml: (html) => html.replace("style-src 'self'", "style-src 'self' 'unsafe-inline'"),
};

export default defineConfig({
  plugins: [devStylePolicy],
  build: {
    // The policy allows no data: URLs, so even the smallest font subset must stay a file.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
