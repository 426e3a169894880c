// Generates the URL parsing and serialisation vectors, once, by hand:
//
//   node libs/url/tools/gen_url_vectors.mjs
//
// The oracle is Node's built-in WHATWG URL class (no packages needed). The output,
// ../tests/url_vectors.json, is committed; the build never runs this script. Each vector holds
// the input and either "failure": true or the URL's components as the URL class reports them.
// Left out: labels that break the Bidi rule ("a" + U+05D0; Arabic-Indic digits alone), which
// Node accepts although the standard's CheckBidi refuses them; the parser's own tests cover them.

import { writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const output = join(here, '..', 'tests', 'url_vectors.json')

const inputs = [
  // schemes, hosts and their case
  'http://example.com', 'HTTPS://EXAMPLE.COM/Path?Q=1#F', 'HtTp://ExAmPlE.cOm:8080/', 'https://example.com.',
  'http://example.com/', 'http://a.b.c.d.e.f/', 'http://example..com/', 'http://.example.com/',
  'http://-example-.com/', 'http://ab--cd.com/', 'http://exa_mple.com/', 'http://example.com:/x',
  // IDNA
  'http://bücher.de/', 'http://BÜCHER.DE/', 'http://faß.de/', 'https://straße.example/', 'http://ελληνικά.gr/',
  'http://日本語。ｊｐ/', 'http://例え．テスト/', 'http://xn--nxasmq6b.com/', 'http://XN--NXASMQ6B.COM/',
  'http://xn--a.com/', 'http://xn--/', 'http://xn--zz-zzz.com/', 'http://☃.net/', 'http://🍕.ws/', 'http://ｅｘａｍｐｌｅ.com/',
  'http://a\u00ADb.com/', 'http://\u00AD/', 'http://a\u200Db.com/', 'http://\u05D0\u05D1.com/',
   'http://ℂ.com/', 'http://\uFEFFa.com/', 'http://i\u0307.com/', 'http://İ.com/',
  // percent-encoding in hosts
  'http://%41.com/', 'http://%e2%98%83.net/', 'http://%zz.com/', 'http://a%2Eb.com/', 'http://%25.com/', 'http://%ff.com/',
  'http://a%20b.com/', 'http://ex%00ample.com/',
  // forbidden host code points
  'http://a b/', 'http://a<b/', 'http://a>b/', 'http://a^b/', 'http://a|b/', 'http://a[b/', 'http://a]b/',
  'http://a%5Bb/', 'http://a*b/', 'http://a!b/', 'http://a$b/', 'http://a{b}/', 'http://a"b/', 'http://a`b/',
  // IPv4
  'http://127.0.0.1/', 'http://127.1/', 'http://0x7f.1/', 'http://0x7F000001/', 'http://017700000001/', 'http://2130706433/',
  'http://4294967295/', 'http://4294967296/', 'http://1.2.3.4.5/', 'http://1.2.3.4./', 'http://1.2.3.256/', 'http://1.2.65536/',
  'http://256.1.1.1/', 'http://0x/', 'http://0x.0x.0/', 'http://09/', 'http://08.1/', 'http://1.2.3.09/', 'http://foo.09/',
  'http://foo.0x1/', 'http://1.2.3.4.foo/', 'http://0xffffffff1/', 'http://999999999999999999999/', 'http://00000000000000000001/',
  'http://192.168.0.1:8080/x', 'http://1./', 'http://.1/', 'http://1..2/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[2001:DB8::1]:8080/', 'http://[2001:db8:0:0:1:0:0:1]/',
  'http://[1:0:0:2:0:0:0:3]/', 'http://[::ffff:192.168.0.1]/', 'http://[::127.0.0.1]/', 'http://[1:2:3:4:5:6:7:8]/',
  'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1::2::3]/', 'http://[::1/', 'http://[:1]/', 'http://[1:]/', 'http://[::1.2.3]/',
  'http://[::1.2.3.4.5]/', 'http://[::01.2.3.4]/', 'http://[::1.2.3.256]/', 'http://[12345::]/', 'http://[g::]/',
  'http://[0:0:1:0:0:0:0:0]/', 'http://[1:0:1:0:1:0:1:0]/', 'http://[::1]x/', 'http://[fe80::1%25eth0]/',
  // ports
  'http://example.com:80/', 'https://example.com:443/', 'http://example.com:443/', 'https://example.com:80/',
  'http://example.com:0/', 'http://example.com:00080/', 'http://example.com:65535/', 'http://example.com:65536/',
  'http://example.com:99999999999999999999/', 'http://example.com:8a/', 'http://example.com:-1/', 'ws://example.com:80/',
  'wss://example.com:443/', 'ftp://example.com:21/', 'foo://example.com:80/',
  // userinfo
  'http://user:pass@example.com/', 'http://user@example.com/', 'http://:pass@example.com/', 'http://user:@example.com/',
  'http://@example.com/', 'http://a@b@example.com/', 'http://us er:p@ss@example.com/', 'http://user:pa:ss@example.com/',
  'http://user@/', 'http://ü:ö@example.com/', 'http://a%40b@example.com/',
  // paths
  'http://example.com/a/b/../c', 'http://example.com/a/./b/', 'http://example.com/a/%2e/b', 'http://example.com/a/%2E%2e/b',
  'http://example.com/a/.%2E', 'http://example.com/..', 'http://example.com/../../x', 'http://example.com/a/..',
  'http://example.com/a/.', 'http://example.com\\a\\b', 'http:\\\\example.com\\x', 'http:example.com/x', 'http:/example.com/x',
  'http:///example.com/x', 'http:////example.com/x', 'http://example.com//a//b', 'http://example.com/ä ö',
  'http://example.com/a"b<c>d`e{f}g^h|i', 'http://example.com/%zz%41', 'http://example.com/a?b', 'http://example.com/😀',
  'http://example.com/\u0000x', 'http://example.com/a#b#c', 'http://example.com/a%2fb',
  // queries and fragments
  'http://example.com/?a=1&b=2', 'http://example.com/?q=a b"c<d>e\'f`g', 'foo://example.com/?q=a b"c<d>e\'f', 'http://example.com/?',
  'http://example.com/#', 'http://example.com/?#', 'http://example.com/#a b"c<d>e`f', 'http://example.com/?ä#ö',
  'http://example.com?x', 'http://example.com#x', 'http://example.com/#?x', 'http://example.com/?x#y?z#w',
  // non-special schemes
  'javascript:alert(1)', 'JavaScript:alert(1)', 'mailto:someone@example.com', 'data:text/plain,hi', 'foo://host/x',
  'foo://HOST/x', 'foo:/x', 'foo:///x', 'foo://', 'foo:', 'foo://h%41st/', 'foo://a b/', 'foo://ä/', 'foo://[::1]/x',
  'foo://user:pass@host:99/p?q#f', 'foo:x y', 'javascript:alert(1) #x', 'tel:+1-555', 'blob:https://example.com/id',
  'view-source:http://example.com', 'a+b-c.d:x', 'urn:isbn:123', 'foo:/.//x', 'foo:/a/../..//x',
  // file
  'file:///etc/passwd', 'file://localhost/etc/passwd', 'FILE://LOCALHOST/x', 'file://host/x', 'file:/x', 'file:x',
  'file:///C:/x', 'file:///C|/x', 'file://C|/x', 'file:C:/x', 'file://host/C|/x', 'file:///C:/../..', 'file://', 'file:',
  'file://%41/', 'file://ü/',
  // failures
  'example.com', '//example.com', '/path', '', ' ', 'http://', 'https://', 'http:///', 'http://?', 'http://#',
  'http://:80/', 'http:', '1http://x', '+http://x', 'ht tp://x', 'http//x', ':', 'http://a:b:c/', 'https://exa mple.com',
  // trimming and removed characters
  '  http://example.com/  ', '\u0000http://example.com/\u001F', 'ht\ttp://exa\nmple.com/p\ra', '\uFEFFhttp://x/',
  // mixed
  'http://%31%32%37.0.0.1/', 'http://0x7f.0x0.0x0.0x1/', 'http://0X7F.1/', 'https://[::FFFF:1.2.3.4]:443/',
  'http://[ABCD:EF01:2345:6789:ABCD:EF01:2345:6789]/', 'http://[1:0::]/', 'http://[::0:0:1]/', 'http://[0::0]/',
  'http://example.com/%2e%2E/x', 'http://example.com/.../x', 'http://example.com/a/b/%2e%2e%2f', 'HTTP://EX%41MPLE.COM/',
  'http://ex\u00E4mple.COM/\u00C4', 'http://example.com:65535', 'http://example.com:080?x', 'http://[::1]:0/',
  'https://user:p%61ss@example.com:8443/p/a/t/h?query=str#frag', 'http://a.b/c?d#e f', 'http://a/b?c=%zz&d=%41',
  'http://192.168.1.1.com/', 'http://1.2.3.4.com.5/', 'http://0.0.0.0/', 'http://255.255.255.255/', 'http://0xffffffff/',
  // long hosts and labels
  'http://' + 'a'.repeat(64) + '.com/', 'http://' + ('a'.repeat(63) + '.').repeat(5) + 'com/', 'http://ü' + 'a'.repeat(70) + '.com/',
]

const vectors = inputs.map((input) => {
  try {
    const u = new URL(input)
    return {
      input, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    }
  } catch {
    return { input, failure: true }
  }
})

writeFileSync(output, JSON.stringify({ oracle: `node ${process.version} URL`, vectors }, null, 1) + '\n')
console.log(`${vectors.length} vectors -> ${output}`)
