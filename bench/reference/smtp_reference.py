"""Reference for the e-mail benchmark: Python's smtplib doing the adapter's exchange with the
same SMTP peer, once per message: connect, STARTTLS (the peer's certificate checked against the
given CA), AUTH, one message of `size` characters (text/plain; charset=utf-8, with Subject, From,
To, Date and Message-ID), QUIT. Prints the seconds of each send, one a line."""
import smtplib
import ssl
import sys
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

host, port, ca, user, password, to = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
count, size = int(sys.argv[7]), int(sys.argv[8])
context = ssl.create_default_context(cafile=ca)
body = ("Bonjour, voici le rapport. " * (size // 27 + 1))[:size]
seconds = []
for _ in range(count):
    start = time.perf_counter()
    msg = EmailMessage()
    msg["Subject"] = "Message from Zarel"
    msg["From"] = user
    msg["To"] = to
    msg["Date"] = formatdate(localtime=False)
    msg["Message-ID"] = make_msgid()
    msg.set_content(body, charset="utf-8")
    with smtplib.SMTP(host, port, timeout=60) as s:
        s.starttls(context=context)
        s.login(user, password)
        s.send_message(msg)
    seconds.append(time.perf_counter() - start)
for x in seconds:
    print(x)
