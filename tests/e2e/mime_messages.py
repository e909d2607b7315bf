#!/usr/bin/env python3
"""The messages of the reading view's tests, made with Python's email package.

  mime_messages.py make CASE DIR   writes DIR/message.eml; attachment k's
                                   bytes are read from DIR/att-k, which
                                   the test wrote and compares downloads with
  mime_messages.py send PORT FILE  delivers FILE to bob@example.org over SMTP

Most cases go through EmailMessage as a mail program would write them; the
ones a library will not write wrongly (a broken boundary, an encoded word
split inside a character) are written as raw text.
"""
import base64
import re
import smtplib
import sys
from email.message import EmailMessage
from email.policy import SMTP

DATE = 'Tue, 03 Mar 2026 10:00:00 +0100'
SCRIPT = "<script>document.title='ran'+'1'</script>"
IMG = "<img src=x onerror=\"document.title='own'+'ed'\">"


def payload(k):
    with open(f'{DIR}/att-{k}', 'rb') as f:
        return f.read()


def base(subject, sender='Ann Example <ann@example.org>'):
    m = EmailMessage(policy=SMTP)
    m['From'] = sender
    m['To'] = 'Bob <bob@example.org>'
    m['Date'] = DATE
    m['Subject'] = subject
    return m


def patched(m, **fields):
    # Header fields as they stand, where the library would re-encode or
    # refuse them: the first field of each name (with its folded lines)
    # gets the text given.
    data = m.as_bytes() if isinstance(m, EmailMessage) else m
    for name, value in fields.items():
        name = name.replace('_', '-').encode()
        data = re.sub(rb'(?im)^' + name + rb':.*\r?\n(?:[ \t].*\r?\n)*', lambda _: name + b': ' + value.encode() + b'\r\n',
                      data, count=1)
    return data


def raw(header_lines, body):
    head = ['From: Ann Example <ann@example.org>', 'To: Bob <bob@example.org>', f'Date: {DATE}'] + header_lines
    return ('\r\n'.join(head) + '\r\n\r\n' + body.replace('\n', '\r\n')).encode()


def utf8_subject():
    m = base('月交汇报 — Überblick', 'Jörg Müller <joerg@example.org>')
    m.set_content('Grüße aus Köln — 你好\n', charset='utf-8', cte='base64')
    return m


def latin1_subject():
    m = base('x')
    m.set_content('Ça va très bien, merci.\n'.encode('iso-8859-1'), 'text', 'plain', cte='quoted-printable')
    m.set_param('charset', 'iso-8859-1')
    return patched(m, Subject='=?ISO-8859-1?Q?Caf=E9_=E0_la_cr=E8me?=')


def gb2312_subject():
    m = base('x')
    m.set_content('明天上午十点开会。\n'.encode('gb2312'), 'text', 'plain', cte='base64')
    m.set_param('charset', 'gb2312')
    return patched(m, Subject='=?GB2312?B?' + base64.b64encode('会议通知'.encode('gb2312')).decode() + '?=')


def qp_soft_breaks():
    return raw(['Subject: soft breaks', 'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8',
                'Content-Transfer-Encoding: quoted-printable'],
               'One logical line that a sender wrapped at seventy-six characters, with a su=\n'
               'percalifragilistic word cut in two and 2 + 2 =3D 4 for the equals sign, en=\n'
               'ding in caf=C3=A9.\nSecond line.\n')


def html_only():
    m = base('html only')
    m.set_content('<html><body><h1>Welcome</h1><p>Fish &amp; chips for <b>two</b></p>'
                  '<div>Caf&eacute; costs 5&#8364;</div></body></html>\n', subtype='html')
    return m


def nested_alternative():
    m = base('nested')
    m.set_content('The plain version.\n')
    m.add_alternative('<p>The <b>HTML</b> version.</p>\n', subtype='html')
    m.add_attachment(payload(1), 'application', 'pdf', filename='report.pdf')
    return m


def forwarded():
    inner = base('the original', 'Carol <carol@example.org>')
    inner.set_content('Text of the original.\n')
    inner.add_attachment(payload(1), 'image', 'png', filename='inner.png')
    m = base('Fwd: the original')
    m.set_content('Please see the message below.\n')
    m.add_attachment(inner)
    return m


def broken_boundary():
    # The closing delimiter is missing: the message was cut after the last
    # part, which then runs to the end of the file.
    data = base64.encodebytes(payload(1)).decode()
    return raw(['Subject: cut off', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="b1"'],
               'preamble\n--b1\nContent-Type: text/plain\n\nBody before the break.\n--b1\n'
               'Content-Type: application/octet-stream\nContent-Disposition: attachment; filename="data.bin"\n'
               'Content-Transfer-Encoding: base64\n\n' + data)


def wrong_boundary():
    return raw(['Subject: no such boundary', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="b1"'],
               '--other\nContent-Type: text/plain\n\nWords under a boundary nobody declared.\n--other--\n')


def folded_encoded_word():
    # Adjacent encoded words on folded lines, the second cut inside the
    # two bytes of one character (as some senders write them).
    return raw(['Subject: =?UTF-8?Q?Sehr_geehrte_Dam?=\n =?UTF-8?Q?en_und_Herren_=E2=80=93_Gr=C3?=\n'
                '\t=?UTF-8?Q?=BC=C3=9Fe?=', 'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8'],
               'folded\n')


def hostile_headers():
    m = EmailMessage(policy=SMTP)
    m['From'] = f'"{SCRIPT}" <evil@example.org>'
    m['To'] = f'"</td></tr></table>{IMG}" <bob@example.org>'
    m['Cc'] = 'cc@example.org'
    m['Date'] = DATE
    m['Subject'] = f'{SCRIPT}{IMG}</pre></ul>'
    m.set_content(f'</pre>{SCRIPT}{IMG}\n')
    m.add_alternative(f'<p>html {SCRIPT}{IMG}</p>\n', subtype='html')
    m.add_attachment(payload(1), 'text', 'html', filename=f'{IMG}.html')
    # The same once more as encoded words, which only decoding turns into
    # markup.
    word = '=?UTF-8?B?' + base64.b64encode(f'{SCRIPT}{IMG}'.encode()).decode() + '?='
    return patched(m, Date=SCRIPT, Cc=word + ' <cc@example.org>')


def hostile_filename():
    m = base('hostile file name')
    m.set_content('See the attachment.\n')
    m.add_attachment(payload(1), 'application', 'octet-stream', filename='x')
    # RFC 2231 section 4: the name decodes to a quote, a backslash, CR LF
    # and a path upwards.
    return patched(m, Content_Disposition="attachment; filename*=utf-8''a%22b%5Cc%0D%0AX-Injected%3A%201%0D%0A..%2F..%2Fevil.sh")


def hostile_html():
    m = base('hostile html')
    m.set_content(f'<html><body>{SCRIPT}{IMG}<iframe src="http://127.0.0.1:9/"></iframe>'
                  '<p>Visible text</p></body></html>\n', subtype='html')
    return m


def main():
    global DIR
    if sys.argv[1] == 'send':
        with open(sys.argv[3], 'rb') as f:
            data = f.read()
        with smtplib.SMTP('127.0.0.1', int(sys.argv[2]), timeout=20) as smtp:
            smtp.sendmail('ann@example.org', ['bob@example.org'], data)
        return
    DIR = sys.argv[3]
    message = globals()[sys.argv[2]]()
    if isinstance(message, EmailMessage):
        message = message.as_bytes()
    with open(f'{DIR}/message.eml', 'wb') as f:
        f.write(message)


DIR = '.'
if __name__ == '__main__':
    main()
