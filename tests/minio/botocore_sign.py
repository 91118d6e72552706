"""Signs requests with botocore's S3 SigV4 signer, as an independent check.

Reads a JSON list of requests on stdin; each has method, base (scheme and
host), path (raw), query (list of [name, value]), headers (name -> value,
without x-amz-date and x-amz-content-sha256), body (text), access, secret and
date (YYYYMMDDTHHMMSSZ). Prints one Authorization header per request.
"""
import datetime
import json
import sys
from unittest import mock
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

for case in json.load(sys.stdin):
    request = AWSRequest(
        method=case["method"],
        url=case["base"] + quote(case["path"], safe="/~"),
        data=case["body"].encode("utf-8"),
        headers=dict(case["headers"]),
        params=dict(case["query"]),
    )
    when = datetime.datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    signer = S3SigV4Auth(Credentials(case["access"], case["secret"]), "s3", "us-east-1")
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = when
        signer.add_auth(request)
    print(request.headers["Authorization"])
