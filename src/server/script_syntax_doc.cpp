// The guide to the script format that AI clients read in install_script's content description.
#include <string>
#include <string_view>

#include "server/catalogue.hpp"

namespace kmcp::server {

namespace {

// Written with "\n" for readability; clients receive CRLF line ends.
constexpr std::string_view kGuide =
    R"DOC(Provide one complete script: it must export a `metadata` object and an async `main` function.

## Basic Structure

```javascript
export const metadata = {
  name: "script-name",          // required; only [a-z0-9_-] characters
  type: "node",                 // required; "node" or "puppeteer"
  description: "What it does",  // required
  version: "1.0.0",             // version text
  author: "Your Name",          // author text
  vendor: "Your Company",       // vendor text
  defaultTimeout: 300000,       // milliseconds; default 300000 (5 minutes)
  maxMemoryMB: 512,             // 64-2048 MB; default 256 for node, 512 for puppeteer
  maxCpuPercent: 95,            // 50-100 percent; default 95
  downloadEnabled: false,       // allow file downloads
  networkEnabled: false,        // allow network access
  domainsAllowed: [],           // domain names the script may reach
  dependencies: [],             // names of other scripts this one runs
  inputSchema: {},              // JSON Schema of the input
  outputSchema: {},             // JSON Schema of structuredContent
  settingsSchema: {}            // JSON Schema of the settings
};

export async function main(input) {
  return {
    content: [{ type: "text", text: "Result text" }],
    structuredContent: {},      // optional
    isError: false
  };
}
```

**CommonJS:** the same two exports may also be written as `exports.metadata` or `module.exports.metadata`, and `exports.main` or `module.exports.main`.

## Complete Examples

### Example 1: Simple API Client (Node)

```javascript
export const metadata = {
  name: "weather-lookup",
  type: "node",
  description: "Looks up the current weather for a city",
  version: "1.0.0",
  networkEnabled: true,
  domainsAllowed: ["api.weather.example.com"],
  inputSchema: {
    type: "object",
    properties: {
      city: { type: "string", description: "City name" }
    },
    required: ["city"]
  },
  settingsSchema: {
    type: "object",
    properties: {
      apiKey: { type: "string", title: "API Key", format: "password" }
    },
    required: ["apiKey"]
  }
};

export async function main(input) {
  try {
    const { apiKey } = browser.currentScript.settings;
    const url = `https://api.weather.example.com/current?city=${encodeURIComponent(input.city)}&key=${apiKey}`;
    const response = await fetch(url);
    const data = await response.json();
    return {
      content: [{ type: "text", text: `${input.city}: ${data.temperature}°C, ${data.conditions}` }],
      structuredContent: data,
      isError: false
    };
  } catch (error) {
    return { content: [{ type: "text", text: "Error: " + error.message }], isError: true };
  }
}
```

### Example 2: Web Scraper (Puppeteer)

```javascript
export const metadata = {
  name: "page-title-scraper",
  type: "puppeteer",
  description: "Reads the title and headings of a web page",
  networkEnabled: true,
  domainsAllowed: ["example.com"],
  inputSchema: {
    type: "object",
    properties: {
      url: { type: "string", format: "uri" }
    },
    required: ["url"]
  }
};

export async function main(input) {
  try {
    const page = await browser.getPage();
    await page.goto(input.url, { waitUntil: "networkidle0" });
    const title = await page.title();
    const headings = await page.$$eval("h1, h2, h3", (nodes) =>
      nodes.map((n) => ({ tag: n.tagName, text: n.textContent.trim() })));
    return {
      content: [{ type: "text", text: "Title: " + title + "\n" + headings.length + " headings found" }],
      structuredContent: { title, headings },
      isError: false
    };
  } catch (error) {
    return { content: [{ type: "text", text: "Scraping failed: " + error.message }], isError: true };
  }
}
```

### Example 3: Script with Dependencies

```javascript
export const metadata = {
  name: "weather-report-generator",
  type: "node",
  description: "Builds a weather report for several cities",
  dependencies: ["weather-lookup"],
  inputSchema: {
    type: "object",
    properties: {
      cities: { type: "array", items: { type: "string" } }
    },
    required: ["cities"]
  }
};

export async function main(input) {
  const reports = [];
  for (const city of input.cities) {
    reports.push(await browser.scripts.run("weather-lookup", { city }));
  }
  const summary = reports.map((r) => r.content[0].text).join("\n");
  return {
    content: [{ type: "text", text: "Weather Report:\n" + summary }],
    structuredContent: { reports },
    isError: false
  };
}
```

## Settings Management

Define settings with `settingsSchema` in the metadata, or pass them as separate parameters to `install_script` (the recommended way for secrets such as API keys):

```javascript
settingsSchema: {
  type: "object",
  properties: {
    apiKey: {
      type: "string",
      title: "API Key",
      description: "Key for the weather service",
      format: "password",       // the user interface masks the value
      default: ""               // optional default
    }
  },
  required: ["apiKey"]
}
```

In `main`, read the values from `browser.currentScript.settings`.

Supported settings keywords: type, title, description, default, format, minimum/maximum, minLength/maxLength, pattern, enum, required.

**Security:** settings are encrypted at rest; values passed as tool parameters override those in the metadata.

## Output Format (Required)

`main` must return an object with:
- `content`: a list of items, each either text (`{ type: "text", text }`) or media (`{ type: "image" | "audio", data, mimeType }`)
- `structuredContent`: optional object, validated against `outputSchema` when one is defined
- `isError`: required boolean

```javascript
if (!input.city) return { content: [{ type: "text", text: "Error msg" }], isError: true };
```

## Available APIs

- `browser.scripts.run(name, params)`: runs another script, which must be listed in `dependencies`
- `browser.currentScript.settings`: the merged settings (defaults plus provided values)
- `browser.downloads.download({ url, filename })`: downloads a file; needs `downloadEnabled: true`
- `browser.getPage()`: a Puppeteer page (puppeteer scripts only)
- `puppeteer`: a shim of the Puppeteer library (puppeteer scripts only)

## Script Types

- **node**: runs in a Node.js environment; for data processing and API calls, with no browser automation.
- **puppeteer**: full browser automation (web scraping, user-interface testing) plus everything node scripts have, including `browser.getPage()`.

## File Input Support

Scripts receive files as Base64 text in ordinary JSON Schema string properties.

### Single File Input

```javascript
inputSchema: {
  type: "object",
  properties: {
    document: {
      type: "string",
      contentEncoding: "base64",          // marks the property as a file input
      contentMediaType: "application/pdf", // MIME type filter
      maxLength: 6990508,                  // Base64 length limit (about 5 MB)
      title: "PDF Document",
      description: "The PDF file to process"
    }
  },
  required: ["document"]
}
```

### Multiple Files

```javascript
files: {
  type: "array",
  items: {
    type: "string",
    contentEncoding: "base64",
    contentMediaType: "text/plain",
    maxLength: 1398104                     // about 1 MB per file
  },
  maxItems: 5                              // at most 5 files
}
```

### File Size Calculation

Base64 makes data about one third larger. Compute `maxLength` from the file size in bytes as 4 × ceil(size / 3):
- 1 MB (1,048,576 bytes) → 1,398,104
- 2 MB (2,097,152 bytes) → 2,796,204
- 5 MB (5,242,880 bytes) → 6,990,508
- 10 MB (10,485,760 bytes) → 13,981,016

### Processing Files

Decode the Base64 text into bytes before use:

```javascript
const binary = atob(input.document);
const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
```

### Common MIME Types

- `application/pdf`: PDF files
- `image/png`, `image/jpeg`: images
- `text/plain`: text files
- `image/*`: any image
- `*/*`: any file

## Security

- Network access is blocked unless `networkEnabled` is true and the domains are listed in `domainsAllowed`.
- File access is limited to the download directory, and only when `downloadEnabled` is true.
- Scripts run in a sandbox.
- Memory (64-2048 MB) and CPU (50-100%) limits are configurable.
)DOC";

// Copies the text byte by byte and puts a '\r' before each '\n', so "a\nb" (3 bytes) becomes
// "a\r\nb" (4 bytes). The input must use bare '\n' line ends: the loop does not look at the
// preceding byte, so a text that already held "\r\n" would come out with "\r\r\n". An empty text
// gives an empty string.
std::string withCrlf(std::string_view text) {
  std::string out;
  // Leaves room for one added '\r' per 16 bytes of text: 16,000 bytes reserve 17,000, enough for
  // 1,000 lines. This is an estimate and not a limit; a text with shorter lines makes the string
  // grow by itself, at the cost of another allocation, and the result is the same.
  out.reserve(text.size() + text.size() / 16);
  // Working on single bytes is enough for the guide's non-ASCII characters (the degree sign, the
  // arrows): in UTF-8 no byte of a multi-byte character equals '\n', so none of them is split.
  for (char c : text) {
    // Only real line breaks match. The "\n" inside the guide's JavaScript strings is a backslash
    // followed by the letter n, because the guide is a raw literal, so those examples reach the
    // reader as written.
    if (c == '\n') out.push_back('\r');
    // Runs for the '\n' too, right after its '\r', which gives the pair in the right order and
    // drops nothing from the input.
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Gives out one shared string by reference, so callers pay for neither a conversion nor a copy.
// The reference stays good until static objects are destroyed at program exit; code that runs
// later than that must not use it.
const std::string& scriptSyntaxDoc() {
  // Converted on the first call and kept. The language makes this initialisation run once even if
  // several threads arrive together, and if it throws (no memory, say) the next call tries again.
  // The source text is a compile-time constant, so a first call from another file's static
  // initialiser works as well.
  static const std::string doc = withCrlf(kGuide);
  return doc;
}

}  // namespace kmcp::server
