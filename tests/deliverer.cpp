// Stands in for a program that delivers wall entries into the incoming file.
int main()
{
	return 0;
}
