parts = []
for i in range(200000):
    parts.append("x%d," % i)
print(len("".join(parts)))
